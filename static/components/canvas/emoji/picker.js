// The emoji picker: a search box over a grid of emoji, recent ones first. Picking one arms the
// canvas to place it at the next press. These methods join the canvas element's own.

import {
  RECENT_KEY,
  RECENT_MAX,
  RESULT_LIMIT,
  EMOJI_ENTRIES,
  ENTRY_BY_EMOJI,
  searchEmoji,
} from './search.js';
import { createObject, emojiSizeFor } from '../objects.js';

const PICKER_MARGIN = 12;

export const pickerMethods = {
  _buildPicker() {
    const picker = document.createElement('div');
    picker.className = 'emoji-picker';
    picker.hidden = true;
    const search = document.createElement('input');
    search.className = 'emoji-picker__search';
    search.type = 'search';
    search.placeholder = 'Search';
    search.autocomplete = 'off';
    search.spellcheck = false;
    const body = document.createElement('div');
    body.className = 'emoji-picker__body';
    picker.append(search, body);
    for (const type of ['pointerdown', 'mousedown', 'click', 'wheel']) picker.addEventListener(type, (e) => e.stopPropagation());
    search.addEventListener('input', () => this._renderPicker());
    search.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') {
        e.preventDefault();
        this.closeEmojiPicker();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        body.querySelector('.emoji-picker__option')?.click();
      }
    });
    this._picker = picker;
    this._pickerSearch = search;
    this._pickerBody = body;
    this.appendChild(picker);
  },

  openEmojiPicker(x, y) {
    if (!this._picker) this._buildPicker();
    this.pendingEmoji = null;
    this._picker.hidden = false;
    this._pickerSearch.value = '';
    this._renderPicker();
    const anchor = Number.isFinite(x) && Number.isFinite(y) && x >= 0 && y >= 0 ? { x, y } : { x: this.width / 2, y: this.height / 2 };
    const clampAxis = (v, size, room) => Math.max(PICKER_MARGIN, Math.min(v, room - size - PICKER_MARGIN));
    this._picker.style.left = clampAxis(anchor.x + 16, this._picker.offsetWidth, this.clientWidth) + 'px';
    this._picker.style.top = clampAxis(anchor.y + 16, this._picker.offsetHeight, this.clientHeight) + 'px';
    this._pickerSearch.focus({ preventScroll: true });
    this._drawOverlay();
  },

  closeEmojiPicker() {
    if (!this._picker || this._picker.hidden) return false;
    this._picker.hidden = true;
    return true;
  },

  cancelEmojiPlacement() {
    const had = Boolean(this.pendingEmoji);
    this.pendingEmoji = null;
    const closed = this.closeEmojiPicker();
    if (had) this._drawOverlay();
    return had || closed;
  },

  _renderPicker() {
    const body = this._pickerBody;
    body.replaceChildren();
    const query = this._pickerSearch.value.trim().toLowerCase();
    const section = (title, entries) => {
      const head = document.createElement('div');
      head.className = 'emoji-picker__section-title';
      head.textContent = title;
      const grid = document.createElement('div');
      grid.className = 'emoji-picker__grid';
      for (const entry of entries) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'emoji-picker__option';
        b.textContent = entry.emoji;
        b.title = entry.terms;
        b.setAttribute('aria-label', entry.terms);
        b.addEventListener('click', () => this.pickEmoji(entry.emoji));
        grid.appendChild(b);
      }
      body.append(head, grid);
    };
    if (!query) {
      if (this.recentEmojis.length) {
        section('Recent', this.recentEmojis.map((r) => ENTRY_BY_EMOJI.get(r.emoji) ?? { emoji: r.emoji, terms: r.emoji, search: r.emoji }));
      }
      section('All', EMOJI_ENTRIES.slice(0, RESULT_LIMIT));
      return;
    }
    const results = searchEmoji(query);
    if (results.length) section('Matches', results);
    else {
      const empty = document.createElement('div');
      empty.className = 'emoji-picker__empty';
      empty.textContent = 'No matches';
      body.appendChild(empty);
    }
  },

  pickEmoji(emoji) {
    const list = [{ emoji, lastUsed: Date.now() }, ...this.recentEmojis.filter((r) => r.emoji !== emoji)];
    this.recentEmojis = list.sort((a, b) => b.lastUsed - a.lastUsed).slice(0, RECENT_MAX);
    try {
      localStorage.setItem(RECENT_KEY, JSON.stringify(this.recentEmojis));
    } catch {
      // the list keeps working in memory
    }
    this.closeEmojiPicker();
    const at = this._cursor.x >= 0 ? this._cursor : { x: this.width / 2, y: this.height / 2 };
    this.pendingEmoji = { type: 'emoji', emoji, x: at.x, y: at.y, lineWidth: this._lineWidth, fontSize: emojiSizeFor(this._lineWidth) };
    this._drawOverlay();
  },

  placeEmoji(x, y) {
    const pending = this.pendingEmoji;
    this.pendingEmoji = null;
    const lineWidth = pending?.lineWidth ?? this._lineWidth;
    const o = createObject('emoji', {
      color: this._color,
      lineWidth,
      emoji: pending?.emoji,
      x,
      y,
      fontSize: pending?.fontSize ?? emojiSizeFor(lineWidth),
    });
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    this._drawOverlay();
  },
};

// <ymra-select [multiple] [creatable] [disabled] [placeholder] [value] [name] [required]>: a select
// with filtering, groups, free-text entry and an optional asynchronous search. The open list is a
// portal under the document body.
import { ReactiveState } from '../reactive-state.js';

const isGroup = (item) => item && item.type === 'group';
const isSeparator = (item) => item && item.type === 'separator';
const DEBOUNCE_MS = 200;

function optionFromElement(el) {
  return {
    value: el.value,
    label: el.textContent.trim(),
    icon: el.dataset.icon || '',
    disabled: el.hasAttribute('disabled'),
  };
}

export class YmraSelect extends HTMLElement {
  static get observedAttributes() {
    return ['name', 'placeholder', 'multiple', 'disabled', 'value', 'required', 'creatable'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({
      open: false,
      options: [],
      selected: [],
      highlighted: -1,
      filterTerm: '',
      loading: false,
      disabled: false,
    });
    this._filterCallback = null;
    this._debounce = null;
    this._searchSeq = 0;
    this._list = null;
    this._built = false;
    this._onDocMouseDown = (e) => this._outsidePress(e);
    this._onDocKeyDown = (e) => this._keydown(e);
    // Escape with the list open closes the list alone: heard on the element, where the key arrives
    // before any dialog around it hears it on the document, and marked as handled for them.
    this.addEventListener('keydown', (e) => this._escape(e));
    this._onResize = () => this._position();
  }

  // ---- properties -------------------------------------------------------------------------

  get placeholderText() {
    return this.getAttribute('placeholder') ?? 'Select...';
  }

  get multiple() {
    return this.hasAttribute('multiple');
  }

  get creatable() {
    return this.hasAttribute('creatable');
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
    this._state.disabled = Boolean(v);
  }

  get options() {
    return this._state.options;
  }

  get filterCallback() {
    return this._filterCallback;
  }

  set filterCallback(fn) {
    this._filterCallback = typeof fn === 'function' ? fn : null;
  }

  get value() {
    const sel = this._state.selected;
    return sel.length ? sel[0].value : '';
  }

  set value(v) {
    if (v === '' || v === null || v === undefined) {
      this._state.selected = [];
    } else {
      const opt = this._findOption(v);
      if (opt) this._state.selected = [{ value: opt.value, label: opt.label }];
    }
    this._syncHidden();
  }

  get values() {
    return this._state.selected.map((s) => s.value);
  }

  set values(list) {
    if (!Array.isArray(list) || !list.length) {
      this._state.selected = [];
    } else {
      const picked = [];
      for (const v of list) {
        const opt = this._findOption(v);
        if (opt) picked.push({ value: opt.value, label: opt.label });
      }
      this._state.selected = picked;
    }
    this._syncHidden();
  }

  setOptions(items) {
    this._state.options = Array.isArray(items) ? items : [];
    if (this._state.open) this._drawList();
  }

  // ---- lifecycle --------------------------------------------------------------------------

  connectedCallback() {
    if (!this._built) {
      this._readOptionChildren();
      this._build();
      this._built = true;
    }
    this._applyValueAttribute();
    document.addEventListener('mousedown', this._onDocMouseDown);
    document.addEventListener('keydown', this._onDocKeyDown);
    window.addEventListener('resize', this._onResize);
  }

  disconnectedCallback() {
    document.removeEventListener('mousedown', this._onDocMouseDown);
    document.removeEventListener('keydown', this._onDocKeyDown);
    window.removeEventListener('resize', this._onResize);
    if (this._list) {
      this._list.remove();
      this._list = null;
      this._state.open = false;
    }
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'disabled') this._state.disabled = value !== null;
    if (!this._built) return;
    if (name === 'name' || name === 'required') {
      if (value === null) this._hidden.removeAttribute(name);
      else this._hidden.setAttribute(name, value);
    } else if (name === 'value') {
      this._applyValueAttribute();
    } else if (name === 'placeholder') {
      const text = this.placeholderText;
      const ph = this._trigger.querySelector('.ymra-select__placeholder');
      if (ph) ph.textContent = text;
      const filter = this._trigger.querySelector('.ymra-select__filter');
      if (filter) filter.placeholder = text;
      if (!this.hasAttribute('aria-label')) this._trigger.setAttribute('aria-label', text);
    } else if (name === 'multiple' || name === 'creatable') {
      this._drawTrigger();
    }
  }

  _readOptionChildren() {
    const options = [];
    const initial = [];
    for (const el of [...this.children]) {
      if (el.tagName !== 'OPTION') continue;
      const opt = optionFromElement(el);
      options.push(opt);
      if (el.hasAttribute('selected')) initial.push({ value: opt.value, label: opt.label });
    }
    if (options.length) this._state.options = options;
    if (initial.length && !this._state.selected.length) {
      this._state.selected = this.multiple ? initial : initial.slice(0, 1);
    }
    this.replaceChildren();
  }

  _build() {
    this._hidden = document.createElement('input');
    this._hidden.type = 'hidden';
    this._hidden.className = 'ymra-select__hidden';
    if (this.hasAttribute('name')) this._hidden.name = this.getAttribute('name');
    if (this.hasAttribute('required')) this._hidden.setAttribute('required', this.getAttribute('required'));

    const t = document.createElement('div');
    t.className = 'ymra-select__trigger';
    t.setAttribute('role', 'combobox');
    t.setAttribute('aria-expanded', 'false');
    t.setAttribute('aria-haspopup', 'listbox');
    t.setAttribute('tabindex', '0');
    t.setAttribute('aria-label', this.getAttribute('aria-label') || this.getAttribute('placeholder') || 'Select');
    this._chevron = document.createElement('span');
    this._chevron.className = 'ymra-select__chevron';
    t.appendChild(this._chevron);
    t.addEventListener('click', (e) => {
      if (e.target.closest('.ymra-select__pill-close')) return;
      if (e.target.classList.contains('ymra-select__filter') && this._state.open) return;
      this._toggle();
    });
    this._trigger = t;
    this.append(this._hidden, t);

    this._state.on('selected', () => this._drawTrigger());
    this._state.on('open', () => t.setAttribute('aria-expanded', this._state.open ? 'true' : 'false'));
    this._drawTrigger();
    this._syncHidden();
  }

  _applyValueAttribute() {
    const raw = this.getAttribute('value');
    if (raw === null) return;
    if (this.multiple) this.values = raw.split(',').map((s) => s.trim()).filter(Boolean);
    else this.value = raw;
  }

  // ---- model helpers ----------------------------------------------------------------------

  _findOption(value) {
    for (const item of this._state.options) {
      if (isGroup(item)) {
        const hit = (item.items || []).find((o) => o.value === value);
        if (hit) return hit;
      } else if (!isSeparator(item) && item.value === value) return item;
    }
    return null;
  }

  _filtered() {
    const term = this._state.filterTerm;
    const items = this._state.options;
    if (this._filterCallback || !term) return items;
    const needle = term.toLowerCase();
    const matches = (o) => String(o.label ?? '').toLowerCase().includes(needle);
    const out = [];
    for (const item of items) {
      if (isSeparator(item)) continue;
      if (isGroup(item)) {
        const kept = (item.items || []).filter(matches);
        if (kept.length) out.push({ ...item, items: kept });
      } else if (matches(item)) out.push(item);
    }
    return out;
  }

  _selectable() {
    const out = [];
    for (const item of this._filtered()) {
      if (isGroup(item)) out.push(...(item.items || []));
      else if (!isSeparator(item)) out.push(item);
    }
    return out;
  }

  _isSelected(value) {
    return this._state.selected.some((s) => s.value === value);
  }

  _syncHidden() {
    if (!this._hidden) return;
    const values = this._state.selected.map((s) => s.value);
    this._hidden.value = this.multiple ? values.join(',') : values.length ? values[0] : '';
  }

  _fire(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }

  _changed() {
    this._syncHidden();
    this.dispatchEvent(new Event('change', { bubbles: true }));
    this.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // ---- trigger ----------------------------------------------------------------------------

  _drawTrigger() {
    const t = this._trigger;
    if (!t) return;
    const hadFocus = Boolean(this._filter && this._filter === document.activeElement);
    while (t.firstChild && t.firstChild !== this._chevron) t.removeChild(t.firstChild);
    const parts = [];
    const selected = this._state.selected;
    if (this.multiple) {
      for (const s of selected) parts.push(this._pill(s, true, false));
      parts.push(this._filterField(selected.length ? '' : this.placeholderText));
    } else if (!selected.length) {
      if (this.creatable) parts.push(this._filterField(this.placeholderText));
      else {
        const ph = document.createElement('span');
        ph.className = 'ymra-select__placeholder';
        ph.textContent = this.placeholderText;
        parts.push(ph);
      }
    } else {
      parts.push(this._pill(selected[0], this.creatable, true));
    }
    for (const p of parts) t.insertBefore(p, this._chevron);
    // A redraw replaces the filter field; keep typing where the user was typing.
    if (hadFocus) t.querySelector('.ymra-select__filter')?.focus();
  }

  _pill(entry, removable, single) {
    const pill = document.createElement('span');
    pill.className = single ? 'ymra-select__pill ymra-select__pill--single' : 'ymra-select__pill';
    pill.textContent = entry.label;
    if (removable) {
      const x = document.createElement('span');
      x.className = 'ymra-select__pill-close';
      x.textContent = '\u00d7';
      x.addEventListener('mousedown', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this._remove(entry.value);
      });
      pill.appendChild(x);
    }
    return pill;
  }

  _filterField(placeholder) {
    const f = document.createElement('input');
    f.type = 'text';
    f.className = 'ymra-select__filter';
    f.placeholder = placeholder;
    f.autocomplete = 'off';
    f.value = this._state.filterTerm;
    // Typing filters the list; it is not a change of the select's value, so the field's own
    // input and change events stay inside the element.
    f.addEventListener('input', (e) => {
      e.stopPropagation();
      this._typed(f.value);
    });
    f.addEventListener('change', (e) => e.stopPropagation());
    f.addEventListener('keydown', (e) => this._filterKeydown(e, f));
    this._filter = f;
    return f;
  }

  // ---- open / close -----------------------------------------------------------------------

  _toggle() {
    if (this._state.open) this._close();
    else this._open();
  }

  _open(keepTerm = false) {
    if (this._state.disabled || this._state.open) return;
    this._state.open = true;
    this._state.highlighted = -1;
    if (!keepTerm) this._state.filterTerm = '';
    const list = document.createElement('div');
    list.className = 'ymra-select__dropdown';
    list.setAttribute('role', 'listbox');
    // Selection by the row under the pointer, where the rows' own listeners do not fire.
    const pick = (e) => {
      if (e.type === 'click' && performance.now() - (this._rowPressAt ?? -Infinity) < 1000) return;
      const row = e.target.closest?.('.ymra-select__option');
      if (!row || row.classList.contains('ymra-select__option--disabled')) return;
      const opt = this._selectable()[Number(row.dataset.index)];
      if (!opt || String(opt.value) !== row.dataset.value) return;
      e.preventDefault();
      this._choose(opt);
    };
    for (const type of ['mousedown', 'click', 'touchstart']) list.addEventListener(type, pick);
    this._list = list;
    document.body.appendChild(list);
    this._drawList();
    this._fire('open');
    if (this.multiple) this._trigger.querySelector('.ymra-select__filter')?.focus();
  }

  _close() {
    if (!this._state.open) return;
    this._state.open = false;
    this._state.filterTerm = '';
    this._state.highlighted = -1;
    this._list?.remove();
    this._list = null;
    const f = this._trigger.querySelector('.ymra-select__filter');
    if (f) f.value = '';
    this._fire('close');
  }

  _outsidePress(e) {
    if (!this._state.open) return;
    const t = e.target;
    if (this._trigger.contains(t) || this._list?.contains(t)) return;
    this._close();
  }

  _position() {
    const list = this._list;
    if (!list) return;
    const r = this._trigger.getBoundingClientRect();
    list.style.left = r.left + 'px';
    list.style.width = r.width + 'px';
    const height = list.offsetHeight || 200;
    const below = window.innerHeight - r.bottom;
    const above = r.top;
    list.style.top = (below < height && above > below ? r.top - height : r.bottom) + 'px';
  }

  // ---- the list ---------------------------------------------------------------------------

  _drawList() {
    const list = this._list;
    if (!list) return;
    list.replaceChildren();
    const empty = (text) => {
      const d = document.createElement('div');
      d.className = 'ymra-select__empty';
      d.textContent = text;
      list.appendChild(d);
    };
    if (this._state.loading) {
      empty('Searching...');
    } else {
      const items = this._filtered();
      if (!items.length) {
        const term = this._state.filterTerm;
        empty(term ? `No matches for '${term}'` : 'No options available');
      } else {
        let index = 0;
        for (const item of items) {
          if (isSeparator(item)) {
            const sep = document.createElement('div');
            sep.className = 'ymra-select__separator';
            list.appendChild(sep);
          } else if (isGroup(item)) {
            const head = document.createElement('div');
            head.className = 'ymra-select__group-header';
            head.append(this._label(item.label));
            if (item.icon) head.append(this._icon(item.icon));
            list.appendChild(head);
            for (const opt of item.items || []) list.appendChild(this._row(opt, index++));
          } else {
            list.appendChild(this._row(item, index++));
          }
        }
      }
    }
    this._position();
  }

  _label(text) {
    const s = document.createElement('span');
    s.className = 'ymra-select__option-label';
    s.textContent = text ?? '';
    return s;
  }

  _icon(text) {
    const s = document.createElement('span');
    s.className = 'ymra-select__option-icon';
    s.textContent = text;
    return s;
  }

  _row(opt, index) {
    const row = document.createElement('div');
    const selected = this._isSelected(opt.value);
    row.className = 'ymra-select__option';
    if (selected) row.classList.add('ymra-select__option--selected');
    if (index === this._state.highlighted) row.classList.add('ymra-select__option--highlighted');
    if (opt.disabled) {
      row.classList.add('ymra-select__option--disabled');
      row.setAttribute('aria-disabled', 'true');
    }
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', selected ? 'true' : 'false');
    row.dataset.value = opt.value;
    row.dataset.index = index;
    row.append(this._label(opt.label));
    if (opt.icon) row.append(this._icon(opt.icon));
    if (!opt.disabled) {
      let acted = false;
      const press = (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (acted) return;
        acted = true;
        this._rowPressAt = performance.now();
        this._choose(opt);
      };
      row.addEventListener('mousedown', press);
      row.addEventListener('touchstart', press);
      row.addEventListener('mouseenter', () => {
        if (this._state.highlighted === index) return;
        this._state.highlighted = index;
        this._drawList();
      });
    }
    return row;
  }

  // ---- selecting --------------------------------------------------------------------------

  _choose(opt) {
    if (!opt || opt.disabled) return;
    const entry = { value: opt.value, label: opt.label };
    if (!this.multiple) {
      this._state.selected = [entry];
      this._syncHidden();
      this._fire('selected', entry);
      this._close();
      this._changed();
      return;
    }
    if (this._isSelected(opt.value)) {
      this._remove(opt.value);
      return;
    }
    this._state.selected = [...this._state.selected, entry];
    this._syncHidden();
    this._fire('selected', entry);
    this._clearTerm();
    this._drawList();
    this._changed();
  }

  _remove(value) {
    const entry = this._state.selected.find((s) => s.value === value);
    this._state.selected = this._state.selected.filter((s) => s.value !== value);
    this._syncHidden();
    if (entry) this._fire('deselected', { value: entry.value, label: entry.label });
    if (!this._state.selected.length) this._fire('clear');
    this._changed();
    if (this._state.open) this._drawList();
  }

  _clearTerm() {
    this._state.filterTerm = '';
    const f = this._trigger.querySelector('.ymra-select__filter');
    if (f) f.value = '';
  }

  // ---- typing -----------------------------------------------------------------------------

  _typed(text) {
    this._state.filterTerm = text;
    if (!this._state.open) this._open(true);
    if (!this._state.open) return;
    if (this._filterCallback) {
      this._state.loading = true;
      this._drawList();
      clearTimeout(this._debounce);
      this._debounce = setTimeout(() => this._search(text), DEBOUNCE_MS);
    } else {
      this._drawList();
    }
  }

  // Only the latest search started may set the items: a slower, earlier search that finishes
  // last would otherwise show results for a term the user has already replaced.
  async _search(term) {
    const seq = ++this._searchSeq;
    const callback = this._filterCallback;
    try {
      const result = await callback(term);
      if (seq !== this._searchSeq) return;
      if (Array.isArray(result)) this._state.options = result;
    } catch (err) {
      if (seq !== this._searchSeq) return;
      console.error('[ymra-select] Filter callback error:', err);
    }
    this._state.loading = false;
    this._drawList();
  }

  _filterKeydown(e, field) {
    if (e.key === 'Backspace' && field.value === '' && this.multiple && this._state.selected.length) {
      e.preventDefault();
      this._remove(this._state.selected[this._state.selected.length - 1].value);
      return;
    }
    if (!this.creatable || (e.key !== 'Enter' && e.key !== ',')) return;
    const text = field.value.trim();
    if (!text) {
      if (e.key === ',') e.preventDefault();
      return;
    }
    if (e.key === 'Enter' && this._state.open) {
      const h = this._selectable()[this._state.highlighted];
      if (h && !h.disabled) return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (this._isSelected(text)) {
      this._clearTerm();
      return;
    }
    const entry = { value: text, label: text };
    if (this.multiple) {
      this._state.selected = [...this._state.selected, entry];
      this._syncHidden();
      this._fire('selected', entry);
      this._clearTerm();
      this._changed();
      if (this._state.open) this._drawList();
    } else {
      this._state.selected = [entry];
      this._syncHidden();
      this._fire('selected', entry);
      this._clearTerm();
      this._changed();
      this._close();
    }
  }

  // ---- keyboard ---------------------------------------------------------------------------

  _keydown(e) {
    if (!this.contains(document.activeElement)) return;
    const open = this._state.open;
    const inFilter = document.activeElement?.classList.contains('ymra-select__filter');
    switch (e.key) {
      case 'Escape':
        // Handled on the element itself (_escape), before a dialog around it sees the key.
        return;
      case 'Enter':
        e.preventDefault();
        if (!open) this._open();
        else {
          const opt = this._selectable()[this._state.highlighted];
          if (opt && !opt.disabled) this._choose(opt);
        }
        return;
      case 'Tab':
        this._close();
        return;
      case 'ArrowDown':
      case 'ArrowUp':
        e.preventDefault();
        if (!open) this._open();
        else this._move(e.key === 'ArrowDown' ? 1 : -1);
        return;
      default:
        break;
    }
    if (inFilter || e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return;
    if (!open) this._open();
    if (!this._state.open) return;
    const ch = e.key.toLowerCase();
    const at = this._selectable().findIndex((o) => !o.disabled && String(o.label ?? '').toLowerCase().startsWith(ch));
    if (at >= 0) {
      this._state.highlighted = at;
      this._drawList();
    }
  }

  _escape(e) {
    if (e.key !== 'Escape' || !this._state.open || e.defaultPrevented) return;
    e.preventDefault();
    this._close();
    this._trigger.focus();
  }

  _move(step) {
    const opts = this._selectable();
    const n = opts.length;
    if (!n) return;
    let h = this._state.highlighted;
    if (h < 0) h = step > 0 ? -1 : n;
    let next = (((h + step) % n) + n) % n;
    // Skip disabled options, at most one full turn; with none enabled the highlight still moves.
    for (let i = 0, j = next; i < n; i++, j = (((j + step) % n) + n) % n) {
      if (!opts[j].disabled) {
        next = j;
        break;
      }
    }
    this._state.highlighted = next;
    this._drawList();
    this._list?.querySelector('.ymra-select__option--highlighted')?.scrollIntoView({ block: 'nearest' });
  }
}

if (!customElements.get('ymra-select')) customElements.define('ymra-select', YmraSelect);

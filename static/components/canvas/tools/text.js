// The text tools: a dragged box (or a click) opens the editor; the typed text wraps to the box.
// 'text-filled' makes the same object with a tinted background.

import { norm, inside } from '../geometry.js';
import { LINE_HEIGHT, textSizeFor, createObject, tinted, dashedRect } from '../objects.js';
import { wrapText, widest, fitFontSize, drawLines, measurer, wrapWidthOf } from '../text-layout.js';
import { bubbleDragBox } from './bubble.js';
import { glyphIcon } from './icons.js';

// The editor's text box is this much wider than the width its text wraps at: the browser rounds
// lengths to 1/64 px, which broke a line there that the canvas keeps whole.
const EDITOR_SLACK = 0.25;

// The width of an editor's padding and border, across and down.
function editorChrome(ta) {
  const cs = getComputedStyle(ta);
  const sum = (...names) => names.reduce((n, k) => n + (parseFloat(cs[k]) || 0), 0);
  return {
    x: sum('paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth'),
    y: sum('paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'),
  };
}

// The box a text object covers, its padding included.
export function textBox(o) {
  const padX = o.background ? 8 : 2;
  const padY = o.background ? 6 : 2;
  return { x: o.x - padX, y: o.y - padY, width: (o.measuredWidth ?? 0) + 2 * padX, height: (o.measuredHeight ?? 0) + 2 * padY };
}

export const textTool = {
  tools: {
    text: { hint: 'Click to place text, or drag for sized area', label: 'Text' },
    'text-filled': { hint: 'Click to place boxed text, or drag for sized area' },
  },
  menu: [
    {
      slice: 'text-comment', label: 'Text', split: ['text-filled', 'text'],
      icon(ctx, look, tool) {
        if (tool !== 'text-filled') {
          glyphIcon(ctx, 'T', '14px sans-serif', look.color);
          return;
        }
        ctx.fillRect(-8, -6.4, 16, 12.8);
        ctx.strokeRect(-8, -6.4, 16, 12.8);
        glyphIcon(ctx, 'T', 'bold 12px sans-serif', look.color);
      },
    },
  ],
  types: ['text'],
  drags: ['text-drag'],
  keepsEditor: true,
  reopens: true,

  press(canvas, x, y) {
    canvas._startAnnotationDrag('text-drag', x, y);
  },

  release(canvas, o) {
    canvas._endTextDrag(o);
  },

  preview(ctx, o, canvas) {
    canvas._drawDragPreview(ctx, o);
  },

  draw(ctx, o, canvas) {
    if (o.background) {
      const b = textBox(o);
      ctx.beginPath();
      ctx.roundRect(b.x, b.y, b.width, b.height, 4);
      ctx.fillStyle = tinted(o.fillColor || canvas._fillColor, 0.26);
      ctx.fill();
    }
    drawLines(ctx, o, o.x, o.y, o.color);
  },

  bounds(o) {
    return textBox(o);
  },

  hitTest(o, px, py) {
    return inside(px, py, textBox(o));
  },

  translate(o, dx, dy) {
    return { x: o.x + dx, y: o.y + dy };
  },

  scale(o, X, Y, sx, sy) {
    const targetW = Math.abs(o.measuredWidth * sx);
    const targetH = Math.abs(o.measuredHeight * sy);
    const fontSize = fitFontSize(o.text, targetW, 4, 300, 20, (lines, size) => lines.length * size * LINE_HEIGHT <= targetH);
    const lines = wrapText(o.text, targetW, fontSize);
    return {
      x: X(o.x), y: Y(o.y), fontSize, lines,
      measuredWidth: widest(lines, fontSize),
      measuredHeight: lines.length * fontSize * LINE_HEIGHT,
    };
  },
};

// The editor typed into by the text, bubble and comment tools, and their previews while a box is
// dragged or placed. These methods join the canvas element's own.
textTool.methods = {
  _startAnnotationDrag(type, x, y) {
    this.drawing = true;
    this._inProgress = { type, x1: x, y1: y, x2: x, y2: y };
  },

  _drawDragPreview(ctx, o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    if (o.type === 'comment-drag') {
      this._washedFocus(ctx, r, this._color);
      return;
    }
    if (o.type === 'bubble-text-drag') {
      this._bubbleBoxPreview(ctx, bubbleDragBox(o));
      return;
    }
    if (this._tool === 'text-filled') {
      ctx.save();
      ctx.fillStyle = tinted(this._fillColor, 0.26);
      ctx.fillRect(r.x, r.y, r.width, r.height);
      ctx.restore();
    }
    dashedRect(ctx, r, this._color);
  },

  _endTextDrag(o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    this.redrawAll();
    if (r.width > 10 && r.height > 10) this.openEditor(r.x, r.y, { width: r.width, height: r.height });
    else this.openEditor(o.x1, o.y1, null);
  },

  // `fixed`: the size of the box the text goes in, as {width, height}. `wrap`: a width the text
  // keeps wrapping at while the editor grows downward (a wrapped text opened again). `size`: a
  // font size other than the pen's.
  openEditor(x, y, fixed, text = '', { wrap = null, size = textSizeFor(this._lineWidth) } = {}) {
    this._removeEditor();
    let background;
    if (this._reopenBackground !== null) {
      background = this._reopenBackground;
      this._reopenBackground = null;
    } else background = Boolean(this.pendingBubble || this.commentData || this._tool === 'text-filled');
    const ta = document.createElement('textarea');
    ta.className = 'canvas-text-editor';
    ta.rows = 1;
    Object.assign(ta.style, {
      fontSize: size + 'px',
      color: this._color,
      borderColor: this._color,
      background: background ? tinted(this._fillColor) : 'transparent',
    });
    ta.value = text;
    this._editor = {
      el: ta, x, y, background, fixed: Boolean(fixed), comment: Boolean(this.commentData),
      // The box the text goes in, and the width it wraps at, as the committed object draws it.
      box: fixed ? { width: fixed.width, height: fixed.height } : null,
      wrap: fixed ? fixed.width : wrap,
    };
    ta.addEventListener('input', () => this._editorInput());
    // The box reaches left of and above the point it opened at, so the second press of a
    // double-click lands in it.
    ta.addEventListener('dblclick', (e) => this._doubleClick(e));
    ta.addEventListener('keydown', (e) => {
      // Keys typed into the editor never reach the page's other handlers.
      e.stopPropagation();
      if (((e.ctrlKey || e.metaKey) && e.key === 'z' && !e.shiftKey) || e.key === 'Escape') {
        e.preventDefault();
        this.commitEditor();
      }
    });
    const confirm = document.createElement('button');
    confirm.type = 'button';
    confirm.className = 'canvas-text-editor-confirm';
    confirm.textContent = 'Confirm';
    confirm.title = 'Confirm (or press Esc)';
    confirm.addEventListener('pointerdown', (e) => e.preventDefault());
    confirm.addEventListener('mousedown', (e) => e.preventDefault());
    confirm.addEventListener('click', () => this.commitEditor());
    this._confirm = confirm;
    this.append(ta, confirm);
    // The sizes given are the text's: the editor's padding and border go around them.
    const chrome = editorChrome(ta);
    this._editor.chrome = chrome;
    if (fixed) {
      const w = fixed.width + chrome.x + EDITOR_SLACK + 'px';
      const h = fixed.height + chrome.y + 'px';
      Object.assign(ta.style, { width: w, height: h, minWidth: w, minHeight: h, maxWidth: w, overflow: 'hidden' });
      if (!this.commentData) ta.style.maxHeight = h;
    } else if (wrap !== null) {
      const w = wrap + chrome.x + EDITOR_SLACK + 'px';
      Object.assign(ta.style, { width: w, minWidth: w, maxWidth: w, minHeight: size + 8 + 'px' });
    } else {
      Object.assign(ta.style, { minWidth: '100px', minHeight: size + 8 + 'px' });
    }
    this._placeEditor();
    this._placeConfirm();
    // Focused now: the words typed right after the drag come before the next frame on a busy
    // page. Once more on that frame, should the press that opened it have moved the focus since.
    ta.focus();
    requestAnimationFrame(() => this._editor?.el === ta && document.activeElement !== ta && ta.focus());
    return ta;
  },

  // The editor's text starts where the committed object draws it, (x, y) being the top of its
  // first line's em box: the box goes up and left by its border, its padding and the space the
  // line height leaves above the font, which changes with the font size.
  _placeEditor() {
    const ed = this._editor;
    if (!ed) return;
    const ta = ed.el;
    const cs = getComputedStyle(ta);
    const size = parseFloat(cs.fontSize);
    const m = measurer(size);
    m.textBaseline = 'top';
    const metrics = m.measureText('');
    m.textBaseline = 'alphabetic';
    const font = metrics.fontBoundingBoxAscent + metrics.fontBoundingBoxDescent;
    const above = (size * LINE_HEIGHT - font) / 2 + metrics.fontBoundingBoxAscent;
    ta.style.left = ed.x - parseFloat(cs.borderLeftWidth) - parseFloat(cs.paddingLeft) + 'px';
    ta.style.top = ed.y - parseFloat(cs.borderTopWidth) - parseFloat(cs.paddingTop) - above + 'px';
  },

  _editorInput() {
    const ed = this._editor;
    if (!ed) return;
    const ta = ed.el;
    if (ed.comment && this.commentData) {
      this._scheduleAutosize(ed.box.width, ed.box.height);
      const before = ta.offsetHeight;
      ta.style.height = 'auto';
      ta.style.height = ta.scrollHeight + 2 + 'px';
      const growth = ta.offsetHeight - before;
      if (this.commentData.side === 'top' && growth > 0) {
        ed.y -= growth;
        this._placeEditor();
      }
    } else if (ed.wrap !== null && !ed.fixed) {
      ta.style.height = 'auto';
      ta.style.height = ta.scrollHeight + (ta.offsetHeight - ta.clientHeight) + 'px';
    } else if (!ed.fixed) {
      const size = parseFloat(ta.style.fontSize) || textSizeFor(this._lineWidth);
      const maxWidth = Math.max(100, this.width - ed.x - 16);
      const content = widest(ta.value.split('\n'), size) + 4 + (ta.offsetWidth - ta.clientWidth) + 15;
      ta.style.maxWidth = maxWidth + 'px';
      ta.style.width = Math.min(maxWidth, Math.max(100, content)) + 'px';
      ta.style.height = 'auto';
      ta.style.height = ta.scrollHeight + 2 + 'px';
    } else {
      this._scheduleAutosize(ed.box.width, ed.box.height);
    }
    this._placeEditor();
    this._placeConfirm();
  },

  _scheduleAutosize(W, H) {
    this._autosizeArgs = [W, H];
    if (this._autosizeFrame) return;
    this._autosizeFrame = requestAnimationFrame(() => {
      this._autosizeFrame = null;
      this.autosize(...this._autosizeArgs);
    });
  },

  autosize(W, H) {
    const ta = this._editor?.el;
    if (!ta || W < 10 || H < 10 || !ta.value) return;
    const text = ta.value;
    const wrapWidth = Math.max(20, W);
    const limit = Math.max(10, H);
    const cap = textSizeFor(this._lineWidth);
    const current = parseFloat(ta.style.fontSize) || cap;
    const fits = (size) => wrapText(text, wrapWidth, size).length * size * LINE_HEIGHT <= limit;
    let lo;
    let hi;
    if (fits(current)) {
      if (current >= cap - 0.5) return;
      if (fits(cap)) {
        ta.style.fontSize = cap + 'px';
        this._placeEditor();
        return;
      }
      lo = current;
      hi = cap;
    } else {
      lo = 4;
      hi = current;
    }
    for (let i = 0; i < 8; i++) {
      const mid = (lo + hi) / 2;
      if (fits(mid)) lo = mid;
      else hi = mid;
    }
    ta.style.fontSize = lo + 'px';
    this._placeEditor();
  },

  _placeConfirm() {
    const ta = this._editor?.el;
    const button = this._confirm;
    if (!ta || !button) return;
    const bw = button.offsetWidth || 80;
    const bh = button.offsetHeight || 28;
    const gap = 6;
    const ex = ta.offsetLeft;
    const ey = ta.offsetTop;
    const ew = ta.offsetWidth;
    const eh = ta.offsetHeight;
    const W = this.width;
    const H = this.height;
    const candidates = [
      [ex + ew - bw, ey + eh + gap],
      [ex, ey + eh + gap],
      [ex + ew - bw - gap, ey + eh - bh - gap],
      [ex + ew - bw, ey - bh - gap],
      [ex, ey - bh - gap],
    ];
    let at = candidates.find(([x, y]) => x >= 0 && y >= 0 && x + bw <= W && y + bh <= H);
    if (!at) {
      const [x, y] = candidates[0];
      at = [Math.min(Math.max(0, x), Math.max(0, W - bw)), Math.min(Math.max(0, y), Math.max(0, H - bh))];
    }
    button.style.left = at[0] + 'px';
    button.style.top = at[1] + 'px';
  },

  _removeEditor() {
    this._editor?.el.remove();
    this._confirm?.remove();
    this._editor = null;
    this._confirm = null;
  },

  commitEditor() {
    const ed = this._editor;
    if (!ed) return;
    const ta = ed.el;
    const text = ta.value.trim();
    const wrapWidth = ed.wrap ?? ta.getBoundingClientRect().width - ed.chrome.x;
    const fs = parseFloat(ta.style.fontSize);
    const size = fs > 0 ? fs : textSizeFor(this._lineWidth);
    this._removeEditor();
    this._reopenBackground = null;
    const bubble = this.pendingBubble;
    const comment = this.commentData;
    this.pendingBubble = null;
    this.commentData = null;
    if (!text) {
      this.redrawAll();
      this._drawOverlay();
      return;
    }
    const lines = wrapText(text, wrapWidth, size);
    const measuredWidth = widest(lines, size);
    const measuredHeight = lines.length * size * LINE_HEIGHT;
    const style = { color: this._color, fillColor: this._fillColor, lineWidth: this._lineWidth };
    let o;
    if (bubble) {
      const width = bubble.fixed ? Math.max(20, bubble.textWidth) : measuredWidth + 16;
      const height = bubble.fixed ? Math.max(20, bubble.textHeight) : measuredHeight + 12;
      o = createObject('bubble', {
        ...style, targetX: bubble.targetX, targetY: bubble.targetY, textX: bubble.textX, textY: bubble.textY,
        textWidth: width, textHeight: height, text, lines, fontSize: size,
      });
    } else if (comment) {
      const height = Math.max(comment.commentHeight, measuredHeight + 12);
      let { commentX, commentY } = comment;
      if (comment.side === 'top') commentY = comment.focusY - height;
      if (comment.side === 'left') commentX = comment.focusX - comment.commentWidth;
      o = createObject('comment', {
        ...style, focusX: comment.focusX, focusY: comment.focusY, focusWidth: comment.focusWidth,
        focusHeight: comment.focusHeight, side: comment.side, commentX, commentY,
        commentWidth: comment.commentWidth, commentHeight: height, text, lines, fontSize: size,
      });
    } else {
      o = createObject('text', {
        ...style, background: ed.background, x: ed.x, y: ed.y, text, lines, fontSize: size, measuredWidth, measuredHeight,
      });
    }
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    this._drawOverlay();
  },

  // Opens a text, bubble or comment (already taken out of the list) in the editor again.
  reopen(o) {
    if (o.color) this._color = o.color;
    if (o.fillColor) this._fillColor = o.fillColor;
    if (o.lineWidth) this._lineWidth = o.lineWidth;
    // At the object's own font size (a scaled one has another than the pen's) and, for a text, its
    // wrap width: the lines stay as they are drawn.
    const size = o.fontSize > 0 ? o.fontSize : textSizeFor(this._lineWidth);
    let ta;
    if (o.type === 'text') {
      this._reopenBackground = Boolean(o.background);
      ta = this.openEditor(o.x, o.y, null, o.text, { wrap: wrapWidthOf(o.text, o.lines ?? [], size), size });
    } else if (o.type === 'bubble') {
      this.pendingBubble = {
        targetX: o.targetX, targetY: o.targetY, textX: o.textX, textY: o.textY,
        textWidth: o.textWidth, textHeight: o.textHeight, fixed: true,
      };
      const box = { width: Math.max(20, o.textWidth - 16), height: Math.max(20, o.textHeight - 12) };
      ta = this.openEditor(o.textX + 8, o.textY + 6, box, o.text, { size });
    } else if (o.type === 'comment') {
      this.commentData = {
        focusX: o.focusX, focusY: o.focusY, focusWidth: o.focusWidth, focusHeight: o.focusHeight, side: o.side,
        commentX: o.commentX, commentY: o.commentY, commentWidth: o.commentWidth, commentHeight: o.commentHeight,
      };
      ta = this.openEditor(o.commentX + 8, o.commentY + 6, { width: o.commentWidth - 16, height: o.commentHeight - 12 }, o.text, { size });
    } else return;
    ta.dispatchEvent(new Event('input'));
    ta.setSelectionRange(ta.value.length, ta.value.length);
    this._drawOverlay();
  },
};

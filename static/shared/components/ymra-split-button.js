// <ymra-split-button label>: a primary action and a drop-down menu of check and radio items,
// separators, information rows and an optional footer action.
import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { div, button, span, input } = elements;

const isRadio = (item) => item.type === 'radio';
const isSeparator = (item) => item.type === 'separator';
const isInfo = (item) => item.type === 'info' || item.type === 'empty';
const copy = (item) => ({ ...item });

export class YmraSplitButton extends HTMLElement {
  static get observedAttributes() {
    return ['label'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ labelText: '', dropdownOpen: false });
    this._items = [];
    this._footer = null;
    this._group = 'ymra-split-button-radio-' + Math.random().toString(36).slice(2);
    this._onDocClick = (e) => {
      if (this._state.dropdownOpen && !this.contains(e.target)) this._setOpen(false);
    };
  }

  get label() {
    return this.getAttribute('label') ?? '';
  }

  set label(v) {
    this.setAttribute('label', v);
  }

  attributeChangedCallback(name) {
    if (name === 'label' && !this._checkedRadio()) this._state.labelText = this.label;
  }

  _checkedRadio() {
    return this._items.find((i) => isRadio(i) && i.checked) || null;
  }

  connectedCallback() {
    if (!this._checkedRadio()) this._state.labelText = this.label;
    const self = this;
    const root = div.class('ymra-split-button').context(this)(
      button
        .class('ymra-split-button-primary')
        .type('button')
        .tabindex('0')
        .onClick(() => self._primary())(
          span.class('ymra-split-button-label').textContent.bindState((s) => s.labelText, ['labelText'])(),
        ),
      button
        .class('ymra-split-button-arrow')
        .type('button')
        .tabindex('0')
        .role('button')
        .ariaHaspopup('true')
        .ariaExpanded.bindState((s) => (s.dropdownOpen ? 'true' : 'false'), ['dropdownOpen'])
        .ariaLabel('Toggle dropdown menu')
        .onClick((e) => {
          e.stopPropagation();
          self._setOpen(!self._state.dropdownOpen);
        })
        .onKeydown((e) => self._arrowKey(e))(span.class('ymra-split-button-arrow-icon').ariaHidden('true')()),
      div
        .class('ymra-split-button-dropdown')
        .role('menu')
        .ariaLabel('Dropdown menu')
        .onKeydown((e) => self._menuKey(e))(
          div.class('ymra-split-button-menu-items')(),
          div.class('ymra-split-button-footer')(),
        ),
    ).build(document);
    this.replaceChildren(root);
    this._arrow = root.querySelector('.ymra-split-button-arrow');
    this._dropdown = root.querySelector('.ymra-split-button-dropdown');
    this._menu = root.querySelector('.ymra-split-button-menu-items');
    this._footerEl = root.querySelector('.ymra-split-button-footer');
    this._drawItems();
    this._drawFooter();
    document.addEventListener('click', this._onDocClick, true);
  }

  disconnectedCallback() {
    document.removeEventListener('click', this._onDocClick, true);
  }

  setItems(items) {
    this._items = (Array.isArray(items) ? items : []).map(copy);
    const radios = this._items.filter(isRadio);
    if (radios.length) {
      const keep = radios.find((r) => r.checked) || radios[0];
      for (const r of radios) r.checked = r === keep;
      this._state.labelText = keep.label;
    }
    this._drawItems();
  }

  getItems() {
    return this._items.map(copy);
  }

  setSelectedItem(id) {
    const i = this._items.findIndex((item) => item.id === id);
    if (i >= 0 && isRadio(this._items[i])) this._toggle(i);
  }

  getSelectedItem() {
    const r = this._checkedRadio();
    return r ? copy(r) : null;
  }

  setFooterAction(action) {
    this._footer = action ? { label: action.label, id: action.id } : null;
    this._drawFooter();
  }

  _setOpen(open) {
    this._state.dropdownOpen = open;
    this._dropdown?.classList.toggle('open', open);
  }

  _primary() {
    const r = this._checkedRadio();
    this.dispatchEvent(new CustomEvent('primary-click', { bubbles: true, detail: { id: r ? r.id : null } }));
  }

  _drawItems() {
    if (!this._menu) return;
    this._menu.replaceChildren();
    this._items.forEach((item, i) => {
      let el;
      if (isSeparator(item)) {
        el = div.class('ymra-split-button-separator').role('separator').build(document);
      } else if (isInfo(item)) {
        el = div.class('ymra-split-button-info')(item.label).build(document);
      } else {
        const radio = isRadio(item);
        el = div
          .class('ymra-split-button-item' + (item.checked ? ' checked' : ''))
          .role(radio ? 'menuitemradio' : 'menuitemcheckbox')
          .ariaChecked(item.checked ? 'true' : 'false')
          .tabindex('-1')
          .dataIndex(i)
          .onClick(() => this._toggle(i))
          .onKeydown((e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              e.stopPropagation();
              this._toggle(i);
            }
          })(
          input
            .class('ymra-split-button-check')
            .type(radio ? 'radio' : 'checkbox')
            .name(radio ? this._group : null)
            .checked(Boolean(item.checked))
            .tabindex(-1)
            .ariaHidden('true')
            .onClick((e) => {
              e.stopPropagation();
              this._toggle(i, true);
            })(),
          span.class('ymra-split-button-item-label')(item.label),
        ).build(document);
        el.querySelector('input').checked = Boolean(item.checked);
      }
      this._menu.appendChild(el);
    });
  }

  _row(i) {
    return this._menu?.querySelector(`.ymra-split-button-item[data-index="${i}"]`);
  }

  _paint(i) {
    const row = this._row(i);
    if (!row) return;
    const checked = Boolean(this._items[i].checked);
    row.classList.toggle('checked', checked);
    row.setAttribute('aria-checked', checked ? 'true' : 'false');
    row.querySelector('input').checked = checked;
  }

  _toggle(i, fromMark = false) {
    const item = this._items[i];
    if (!item || isSeparator(item) || isInfo(item)) return;
    if (isRadio(item)) {
      if (item.checked) {
        // The mark's own toggle must not uncheck the only checked radio.
        if (fromMark) this._paint(i);
        return;
      }
      this._items.forEach((other, j) => {
        if (!isRadio(other)) return;
        const was = Boolean(other.checked);
        other.checked = j === i;
        if (was !== other.checked) this._paint(j);
      });
      this._state.labelText = item.label;
    } else {
      item.checked = !item.checked;
      this._paint(i);
    }
    this.dispatchEvent(
      new CustomEvent('item-change', { bubbles: true, detail: { id: item.id, checked: Boolean(item.checked), item: copy(item) } }),
    );
  }

  _drawFooter() {
    if (!this._footerEl) return;
    this._footerEl.replaceChildren();
    if (!this._footer) return;
    const use = () => {
      const checkedItems = this._items.filter((it) => it.checked && !isSeparator(it)).map(copy);
      this.dispatchEvent(new CustomEvent('footer-click', { bubbles: true, detail: { id: this._footer.id, checkedItems } }));
      this._setOpen(false);
    };
    this._footerEl.appendChild(
      button
        .class('ymra-split-button-footer-action')
        .type('button')
        .tabindex('-1')
        .onClick((e) => {
          e.stopPropagation();
          use();
        })
        .onKeydown((e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            e.stopPropagation();
            use();
          }
        })(this._footer.label)
        .build(document),
    );
  }

  _focusables() {
    return [...this._dropdown.querySelectorAll('.ymra-split-button-item, .ymra-split-button-footer-action')];
  }

  _arrowKey(e) {
    const open = this._state.dropdownOpen;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      e.stopPropagation();
      this._setOpen(!open);
      if (!open) this._focusables()[0]?.focus();
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      this._setOpen(false);
      this._arrow.focus();
    } else if (e.key === 'ArrowDown' && !open) {
      e.preventDefault();
      this._setOpen(true);
      this._focusables()[0]?.focus();
    }
  }

  _menuKey(e) {
    const list = this._focusables();
    const at = list.indexOf(document.activeElement);
    const focus = (k) => list.length && list[(k + list.length) % list.length].focus();
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        focus(at + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        focus(at < 0 ? -1 : at - 1);
        break;
      case 'Home':
        e.preventDefault();
        focus(0);
        break;
      case 'End':
        e.preventDefault();
        focus(-1);
        break;
      case 'Escape':
        e.preventDefault();
        this._setOpen(false);
        this._arrow.focus();
        break;
      case 'Tab':
        this._setOpen(false);
        break;
      default:
    }
  }
}

if (!customElements.get('ymra-split-button')) customElements.define('ymra-split-button', YmraSplitButton);

// `$`: a small chainable wrapper over a list of DOM nodes.

const isElementLike = (n) => n && (n.nodeType === 1 || n.nodeType === 9 || n.nodeType === 11);
const hasNodeType = (n) => n !== null && typeof n === 'object' && typeof n.nodeType === 'number';

function flatten(args, out = []) {
  for (const a of args) {
    if (a === null || a === undefined) continue;
    if (Array.isArray(a)) flatten(a, out);
    else if (a instanceof QueryEngine) flatten(a.toArray(), out);
    else if (typeof NodeList !== 'undefined' && (a instanceof NodeList || a instanceof HTMLCollection)) {
      flatten(Array.from(a), out);
    } else out.push(a);
  }
  return out;
}

const unique = (list) => [...new Set(list.filter((n) => n !== null && n !== undefined))];

const classNames = (args) =>
  flatten(args)
    .flatMap((n) => String(n).split(/\s+/))
    .filter(Boolean);

export class QueryEngine {
  constructor(nodes = [], root = document) {
    this._nodes = nodes;
    this._root = root;
    return new Proxy(this, {
      get(target, prop, receiver) {
        if (typeof prop === 'string' && /^(0|[1-9]\d*)$/.test(prop)) return target._nodes[Number(prop)];
        if (prop in target) return Reflect.get(target, prop, receiver);
        if (typeof prop === 'string' && typeof Array.prototype[prop] === 'function') {
          return (...args) => {
            const result = Array.prototype[prop].apply(target._nodes, args);
            if (Array.isArray(result) && result.every(isElementLike)) return new QueryEngine(result, target._root);
            return result;
          };
        }
        return undefined;
      },
    });
  }

  get length() {
    return this._nodes.length;
  }

  [Symbol.iterator]() {
    return this._nodes[Symbol.iterator]();
  }

  _wrap(nodes) {
    return new QueryEngine(nodes, this._root);
  }

  toArray() {
    return this._nodes.slice();
  }

  first() {
    return this._wrap(this._nodes.slice(0, 1));
  }

  last() {
    return this._wrap(this._nodes.slice(-1));
  }

  add(...nodes) {
    return this._wrap([...this._nodes, ...flatten(nodes).filter(isElementLike)]);
  }

  subtract(...nodes) {
    const gone = new Set(flatten(nodes));
    return this._wrap(this._nodes.filter((n) => !gone.has(n)));
  }

  find(selector) {
    const found = [];
    for (const n of this._nodes) if (n.querySelectorAll) found.push(...n.querySelectorAll(selector));
    return this._wrap(unique(found));
  }

  closest(selector) {
    return this._wrap(unique(this._nodes.map((n) => (n.closest ? n.closest(selector) : null))));
  }

  parent() {
    return this._wrap(unique(this._nodes.map((n) => n.parentNode)));
  }

  on(event, handler, options) {
    for (const n of this._nodes) if (isElementLike(n)) n.addEventListener(event, handler, options);
    return this;
  }

  off(event, handler, options) {
    for (const n of this._nodes) if (isElementLike(n)) n.removeEventListener(event, handler, options);
    return this;
  }

  addClass(...names) {
    const list = classNames(names);
    for (const n of this._nodes) if (n.classList) n.classList.add(...list);
    return this;
  }

  removeClass(...names) {
    const list = classNames(names);
    for (const n of this._nodes) if (n.classList) n.classList.remove(...list);
    return this;
  }

  toggleClass(...names) {
    const list = classNames(names);
    for (const n of this._nodes) if (n.classList) for (const c of list) n.classList.toggle(c);
    return this;
  }

  attr(name, ...value) {
    if (!value.length) {
      const n = this._nodes[0];
      return n && n.getAttribute ? n.getAttribute(name) : undefined;
    }
    for (const n of this._nodes) if (n.setAttribute) n.setAttribute(name, String(value[0]));
    return this;
  }

  data(key, ...value) {
    return this.attr('data-' + key, ...value);
  }

  text(...value) {
    if (!value.length) return this._nodes[0]?.textContent;
    for (const n of this._nodes) n.textContent = String(value[0]);
    return this;
  }

  html(...value) {
    if (!value.length) return this._nodes[0]?.innerHTML;
    for (const n of this._nodes) if ('innerHTML' in n) n.innerHTML = value[0];
    return this;
  }

  css(property, ...value) {
    if (!value.length) {
      const n = this._nodes[0];
      if (!n || n.nodeType !== 1) return undefined;
      const style = getComputedStyle(n);
      return property.includes('-') ? style.getPropertyValue(property) : style[property];
    }
    for (const n of this._nodes) {
      if (!n.style) continue;
      if (property.includes('-')) n.style.setProperty(property, value[0]);
      else n.style[property] = value[0];
    }
    return this;
  }

  _target(target) {
    if (typeof target === 'string') return (this._root || document).querySelector(target);
    return target || null;
  }

  appendTo(target) {
    const t = this._target(target);
    if (t) for (const n of this._nodes) t.appendChild(n);
    return this;
  }

  prependTo(target) {
    const t = this._target(target);
    if (!t) return this;
    const before = t.firstChild;
    for (const n of this._nodes) t.insertBefore(n, before);
    return this;
  }

  replaceChildrenOf(target) {
    const t = this._target(target);
    if (t) t.replaceChildren(...this._nodes);
    return this;
  }

  remove() {
    for (const n of this._nodes) n.parentNode?.removeChild(n);
    return this;
  }

  empty() {
    for (const n of this._nodes) while (n.firstChild) n.removeChild(n.firstChild);
    return this;
  }
}

export function $(input, root = document) {
  let nodes;
  if (typeof input === 'string') nodes = Array.from((root || document).querySelectorAll(input));
  else if (input instanceof QueryEngine) nodes = input.toArray();
  else if (Array.isArray(input)) nodes = input.filter(hasNodeType);
  else if (typeof NodeList !== 'undefined' && (input instanceof NodeList || input instanceof HTMLCollection)) {
    nodes = Array.from(input);
  } else if (hasNodeType(input) && [1, 3, 9, 11].includes(input.nodeType)) nodes = [input];
  else nodes = [];
  return new QueryEngine(nodes, root);
}

export default $;

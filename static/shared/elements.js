// Declarative element builder: `elements.div.class('x').onClick(fn)(children)` describes a node,
// `.build(document)` makes it. No framework and no markup parsing; `toString` escapes what it writes.

const SVG_NS = 'http://www.w3.org/2000/svg';

const SVG_ELEMENTS = new Set([
  'altglyph', 'altglyphdef', 'altglyphitem', 'animate', 'animateColor', 'animateMotion', 'animateTransform',
  'animation', 'circle', 'clipPath', 'colorProfile', 'cursor', 'defs', 'desc', 'discard', 'ellipse', 'feblend',
  'fecolormatrix', 'fecomponenttransfer', 'fecomposite', 'feconvolvematrix', 'fediffuselighting',
  'fedisplacementmap', 'fedistantlight', 'fedropshadow', 'feflood', 'fefunca', 'fefuncb', 'fefuncg', 'fefuncr',
  'fegaussianblur', 'feimage', 'femerge', 'femergenode', 'femorphology', 'feoffset', 'fepointlight',
  'fespecularlighting', 'fespotlight', 'fetile', 'feturbulence', 'filter', 'font', 'fontFace', 'fontFaceFormat',
  'fontFaceName', 'fontFaceSrc', 'fontFaceUri', 'foreignObject', 'g', 'glyph', 'glyphRef', 'handler', 'hKern',
  'image', 'line', 'lineargradient', 'listener', 'marker', 'mask', 'metadata', 'missingGlyph', 'mPath', 'path',
  'pattern', 'polygon', 'polyline', 'prefetch', 'radialgradient', 'rect', 'set', 'solidColor', 'stop', 'svg',
  'switch', 'symbol', 'tbreak', 'text', 'textpath', 'tref', 'tspan', 'unknown', 'use', 'view', 'vKern',
].map((n) => n.toLowerCase()));

// SVG attributes whose DOM name is camelCase; every other camelCase name is kebab-cased.
const SVG_CAMEL_ATTRIBUTES = new Set([
  'viewBox', 'preserveAspectRatio', 'baseFrequency', 'baseProfile', 'clipPathUnits', 'contentScriptType',
  'contentStyleType', 'diffuseConstant', 'edgeMode', 'filterUnits', 'glyphRef', 'gradientTransform',
  'gradientUnits', 'kernelMatrix', 'kernelUnitLength', 'keyPoints', 'keySplines', 'keyTimes', 'lengthAdjust',
  'limitingConeAngle', 'markerHeight', 'markerUnits', 'markerWidth', 'maskContentUnits', 'maskUnits',
  'numOctaves', 'pathLength', 'patternContentUnits', 'patternTransform', 'patternUnits', 'pointsAtX',
  'pointsAtY', 'pointsAtZ', 'repeatCount', 'repeatDur', 'requiredExtensions', 'requiredFeatures',
  'specularConstant', 'specularExponent', 'spreadMethod', 'startOffset', 'stdDeviation', 'stitchTiles',
  'surfaceScale', 'systemLanguage', 'tableValues', 'targetX', 'targetY', 'textLength', 'xChannelSelector',
  'yChannelSelector', 'zoomAndPan', 'refX', 'refY', 'attributeName', 'attributeType', 'calcMode',
]);

const VOID_TAGS = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr',
]);

const BOOLEAN_ATTRIBUTES = new Set(['disabled', 'checked', 'hidden']);
const INSTRUCTIONS = new Set(['namespaceURI', 'is']);
const BIND_ERROR = 'bind() requires a context with _state — call .context(owner) first';

export function isVoidTag(tagName) {
  const parts = String(tagName).split(':');
  return VOID_TAGS.has(parts[parts.length - 1].toLowerCase());
}

export function isSVGElement(tagName) {
  return SVG_ELEMENTS.has(String(tagName).toLowerCase());
}

export function encodeAttributeValue(value) {
  return String(value).replace(/&/g, '&#38;').replace(/"/g, '&#34;');
}

const kebab = (name) => name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
const domName = (name) => (SVG_CAMEL_ATTRIBUTES.has(name) ? name : kebab(name));

function setAttribute(el, name, value) {
  if (BOOLEAN_ATTRIBUTES.has(name)) {
    if (value === null || value === undefined || value === false) el.removeAttribute(name);
    else el.setAttribute(name, '');
  } else if (value === null || value === undefined || value === false) {
    el.removeAttribute(name);
  } else {
    el.setAttribute(name, String(value));
  }
}

// One attribute of a binding: text properties, class, the boolean rule, or a plain attribute.
function applyAttribute(el, name, value) {
  if (name === 'textContent' || name === 'innerText') el[name] = value === null ? '' : value;
  else if (name === 'class' || name === 'className') el.setAttribute('class', value === null ? '' : value);
  else setAttribute(el, domName(name), value);
}

function applyBinding(el, attributeName, value) {
  if (attributeName !== undefined) {
    applyAttribute(el, attributeName, value);
  } else if (value === null || value === undefined) {
    // nothing
  } else if (typeof value === 'object' && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) applyAttribute(el, k, v);
  } else {
    el.textContent = value;
  }
}

function filterMatches(filters, changed) {
  if (filters === undefined || filters === null) return true;
  if (Array.isArray(filters)) return filters.some((k) => changed.has(k));
  if (filters instanceof RegExp) {
    for (const k of changed) {
      filters.lastIndex = 0;
      if (filters.test(k)) return true;
    }
    return false;
  }
  if (typeof filters === 'function') return Boolean(filters(changed));
  return true;
}

export class ElementDefinition {
  constructor(tagName, attributes = {}, children = [], events = [], bindings = [], context = undefined) {
    this.tagName = tagName;
    this.attributes = attributes;
    this.children = children;
    this.events = events;
    this.bindings = bindings;
    this._context = context;
  }

  build(ownerDocument = document) {
    const doc = ownerDocument;
    const { tagName, attributes } = this;
    if (tagName === '#fragment') return this.children.flatMap((c) => [].concat(c.build(doc)));
    if (tagName === '#text') return doc.createTextNode(attributes.value ?? '');
    if (tagName === '#raw') return attributes.node;

    const options = attributes.is ? { is: attributes.is } : undefined;
    let el;
    if (attributes.namespaceURI) el = doc.createElementNS(attributes.namespaceURI, tagName, options);
    else if (isSVGElement(tagName)) el = doc.createElementNS(SVG_NS, tagName, options);
    else el = doc.createElement(tagName, options);

    for (const [name, value] of Object.entries(attributes)) {
      if (!INSTRUCTIONS.has(name)) setAttribute(el, domName(name), value);
    }
    const ctx = this._context;
    for (const { eventName, handler } of this.events) {
      el.addEventListener(eventName, ctx ? handler.bind(ctx) : handler);
    }
    if (this.bindings.length) {
      const state = ctx?._state;
      if (!state) throw new Error(BIND_ERROR);
      el.__bindings = [];
      const ref = new WeakRef(el);
      for (const { attributeName, callback, filters } of this.bindings) {
        applyBinding(el, attributeName, callback.call(ctx, state));
        const listener = (changed) => {
          const target = ref.deref();
          if (!target) {
            listener._dead = true;
            return;
          }
          if (!filterMatches(filters, changed)) return;
          applyBinding(target, attributeName, callback.call(ctx, state));
        };
        state.on('*', listener);
        el.__bindings.push(() => state.off('*', listener));
      }
    }
    for (const child of this.children) {
      const built = child.build(doc);
      if (Array.isArray(built)) el.append(...built);
      else if (built) el.appendChild(built);
    }
    return el;
  }

  toString() {
    const { tagName, attributes } = this;
    if (tagName === '#text') return String(attributes.value ?? '').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    if (tagName === '#fragment') return this.children.map((c) => c.toString()).join('');
    if (tagName === '#raw') {
      const node = attributes.node;
      return node?.outerHTML ?? node?.textContent ?? '';
    }
    const tag = String(tagName).toLowerCase();
    let out = '<' + tag;
    for (const [name, value] of Object.entries(attributes)) {
      if (value === null || value === undefined) out += ' ' + kebab(name);
      else out += ' ' + kebab(name) + '="' + encodeAttributeValue(value) + '"';
    }
    out += '>';
    if (isVoidTag(tag)) return out;
    return out + this.children.map((c) => c.toString()).join('') + '</' + tag + '>';
  }
}

export function Term(value) {
  return new ElementDefinition('#text', { value: String(value) });
}

function normaliseChildren(list, out = []) {
  for (const c of list) {
    if (Array.isArray(c)) normaliseChildren(c, out);
    else if (c === null || c === undefined || typeof c === 'symbol' || Number.isNaN(c)) continue;
    else if (c instanceof ElementDefinition) out.push(c);
    else if (typeof c === 'object' && typeof c.nodeType === 'number') {
      out.push(new ElementDefinition('#raw', { node: c }));
    } else out.push(Term(c));
  }
  return out;
}

function giveContext(children, context) {
  for (const child of children) {
    if (child._context !== undefined) continue;
    child._context = context;
    giveContext(child.children, context);
  }
}

const EVENT_NAME = /^on[A-Z]\w+$/;

function tagBuilder(tagName, preset) {
  const attrs = { ...preset };
  const events = [];
  const bindings = [];
  let context;

  const finish = (children) => {
    const kids = normaliseChildren(children);
    if (context !== undefined) giveContext(kids, context);
    return new ElementDefinition(tagName, { ...attrs }, kids, [...events], [...bindings], context);
  };

  const bindStep = (attributeName) => (callback, filters) => {
    bindings.push({ attributeName, callback, filters });
    return builder;
  };

  // `.name` read: a callable that sets the attribute; read on instead, it sets `true` and goes on.
  const attributeStep = (name) =>
    new Proxy(
      function (value) {
        attrs[name] = value;
        return builder;
      },
      {
        get(target, prop) {
          if (prop === 'bindState') return bindStep(name);
          if (typeof prop === 'symbol' || prop === 'prototype' || prop === 'constructor') {
            return Reflect.get(target, prop);
          }
          attrs[name] = true;
          return builder[prop];
        },
      },
    );

  const builder = new Proxy(function (...children) {
    return finish(children);
  }, {
    get(target, prop) {
      if (typeof prop === 'symbol' || prop === 'prototype' || prop === 'constructor') {
        return Reflect.get(target, prop);
      }
      if (prop === 'build') return (doc) => finish([]).build(doc);
      if (prop === 'context') {
        return (owner) => {
          context = owner;
          return builder;
        };
      }
      if (prop === 'bindState') return bindStep(undefined);
      if (EVENT_NAME.test(prop)) {
        const eventName = prop[2].toLowerCase() + prop.slice(3);
        return (handler) => {
          events.push({ eventName, handler });
          return builder;
        };
      }
      return attributeStep(prop);
    },
    set() {
      return true;
    },
  });
  return builder;
}

// A tag builder kept under a local name starts a fresh chain at every use, so it never shares
// attributes, events or bindings between uses.
function rootBuilder(tagName) {
  const preset = isSVGElement(tagName) ? { namespaceURI: SVG_NS } : {};
  return new Proxy(function () {}, {
    apply(target, thisArg, children) {
      return tagBuilder(tagName, preset)(...children);
    },
    get(target, prop) {
      if (typeof prop === 'symbol' || prop === 'prototype' || prop === 'constructor') {
        return Reflect.get(target, prop);
      }
      return tagBuilder(tagName, preset)[prop];
    },
    set() {
      return true;
    },
  });
}

export const elements = new Proxy({ Term, $TEXT: Term }, {
  get(target, prop) {
    if (typeof prop === 'symbol') return Reflect.get(target, prop);
    if (prop === 'Term' || prop === '$TEXT') return Term;
    return rootBuilder(prop);
  },
  set() {
    return true;
  },
});

export default elements;

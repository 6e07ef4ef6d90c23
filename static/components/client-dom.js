// Small pieces the client page's views share: element building, the shell test, external links and
// the plug-in loader with the page's application state.
import { PluginLoader } from '../lib/plugins/loader.js';
import { ReactiveState } from '../shared/reactive-state.js';

export const pluginLoader = new PluginLoader();
window.__pluginLoader = pluginLoader;
export const appState = new ReactiveState({ installedNpmPlugins: new Set() });

export const inShell = () => typeof window.tessivarShell?.invoke === 'function';

// el(tag, props, ...children). Props: `class`, `text`, `on<event>` listeners, anything else an
// attribute (true → empty, false/null/undefined → left out).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) node.append(c);
  return node;
}

// A link that opens in a new browsing context; inside the shell the desktop opens it (mail links too).
export function wireExternal(a) {
  a.addEventListener('click', (e) => {
    if (!inShell()) return;
    e.preventDefault();
    Promise.resolve(window.tessivarShell.invoke('open_external_url', { url: a.href })).catch((err) =>
      console.error('open_external_url failed:', err),
    );
  });
  return a;
}

export function externalLink(url, text, props = {}) {
  return wireExternal(el('a', { href: url, target: '_blank', rel: 'noopener noreferrer', ...props }, text));
}

export const postJSON = (url, body, init = {}) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), ...init });

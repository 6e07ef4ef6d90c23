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

// A hold-to-confirm button answers a press let go too early with `say(text)`: a bare click on it
// otherwise does nothing and says nothing.
export function explainHold(button, text, say) {
  let confirmed = false;
  let pressed = false;
  button.setAttribute('title', text);
  button.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || button.hasAttribute('disabled')) return;
    pressed = true;
    confirmed = false;
  });
  button.addEventListener('confirm', () => (confirmed = true));
  button.addEventListener('pointerup', () => {
    if (pressed && !confirmed) say(text);
    pressed = false;
  });
  return button;
}

// The destinations whose latest send of a session failed, as the server keeps them in the session
// document ("delivery_failure"); older documents have none.
export function deliveryFailures(doc) {
  const list = doc?.delivery_failure?.failures;
  return Array.isArray(list) ? list.filter((f) => f && typeof f === 'object') : [];
}

export const postJSON = (url, body, init = {}) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), ...init });

// What a refused request says, for a toast: the server's text, else its status.
export async function answerText(res) {
  const text = (await res.text().catch(() => '')).trim();
  return text || `HTTP ${res.status}`;
}

// Form pieces and the server-side send shared by the built-in destination types. The built-in
// modules are served from the plug-in store, so they import this file by its absolute path.
import { authedFetch } from '/static/lib/auth-fetch.js';

export const PROCESSED_LABEL = 'Processed (after OCR enrichment)';
export const CAPTURE_LABEL = 'Capture (immediately on submit)';

export const normaliseSendOn = (v) => (v === 'capture' ? 'capture' : 'processed');
export const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

// A `form-group` with its label tied to the control.
export function group(elements, labelText, id, ...controls) {
  const { div, label } = elements;
  return div.class('form-group')(label.class('form-label').for(id ?? null)(labelText), ...controls);
}

export function hint(elements, ...parts) {
  return elements.div.class('settings-hint')(...parts);
}

// The "Send On" chooser: when the destination fires, at capture or once the session is enriched.
export function sendOnGroup(elements, id, stored, hintText) {
  const select = document.createElement('ymra-select');
  select.id = id;
  select.setAttribute('name', 'send_on');
  for (const [value, text] of [
    ['processed', PROCESSED_LABEL],
    ['capture', CAPTURE_LABEL],
  ]) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    select.append(option);
  }
  select.setAttribute('value', normaliseSendOn(stored));
  return group(elements, 'Send On', id, select, hint(elements, hintText));
}

export function appendGroups(container, ...defs) {
  for (const d of defs) container.append(d.build ? d.build(document) : d);
}

// E-mail and YmraDB sends run on the server with the stored configuration, asked for with the
// pages' token: sending to a destination is for the pages and the destination's plug-in only.
export async function serverSend(session, deliveryContext, label, fallback) {
  const id = deliveryContext?.destinationID;
  const res = await authedFetch(`/api/v1/destinations/${encodeURIComponent(id ?? '')}/send`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sessionID: session?.id }),
  });
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    deliveryContext?.log?.error?.(`${label} send failed (${res.status}): ${text}`);
    throw new Error(text || `${fallback} (${res.status})`);
  }
  return { success: true };
}

// The web hook and command types send a rendered template; an unrenderable one is sent raw.
export async function renderTemplate(fetchFn, template, sessionID) {
  try {
    const res = await fetchFn('/api/v1/template/render', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ template: template ?? '', session_id: sessionID }),
    });
    if (!res.ok) return template ?? '';
    const body = await res.json();
    return typeof body?.rendered === 'string' ? body.rendered : '';
  } catch {
    return template ?? '';
  }
}

// A `form-textarea` holding `value` as its text.
export function textArea(elements, name, rows, placeholder, value) {
  const area = elements.textarea.class('form-textarea').name(name).rows(rows).placeholder(placeholder).build(document);
  area.value = value;
  return area;
}

// The web-hook and command sends: the template rendered for the session, posted to a token-guarded
// delivery route; a refused request throws the server's text, else the route's JSON answer is returned.
export async function deliverRendered(context, session, template, path, body) {
  const send = contextFetch(context);
  const rendered = await renderTemplate(send, template, session?.id);
  const res = await send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body(rendered)),
  });
  if (!res.ok) throw new Error(await res.text().catch(() => `HTTP ${res.status}`));
  return res.json().catch(() => null);
}

export const contextFetch = (ctx) => (ctx && typeof ctx.fetch === 'function' ? ctx.fetch : fetch);

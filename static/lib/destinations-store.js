// What both windows share about destinations: the page's fallback copy of the list, the
// automatic-sending document, and the signals that tell the other window something changed.
const STORAGE_KEY = 'tessivar-destinations';

// The automatic-sending document; a bare array is the id list, enabled when it is not empty.
export function readAutoSend(doc) {
  if (Array.isArray(doc)) return { destinationIDs: doc, enabled: doc.length > 0 };
  return { destinationIDs: Array.isArray(doc?.destinationIDs) ? doc.destinationIDs : [], enabled: doc?.enabled === true };
}

// The local copy, used only when the server cannot be asked; a corrupt value counts as none.
export function storedDestinations() {
  try {
    const list = JSON.parse(localStorage.getItem(STORAGE_KEY));
    return Array.isArray(list) ? list : null;
  } catch {
    return null;
  }
}

export function storeDestinations(list) {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(list));
  } catch (err) {
    console.warn('Failed to save destinations to localStorage', err);
  }
}

export const destinationIdOf = (d) => d?.id ?? d?.destinationID;

// GET /destinations: an OK answer is the list even when empty; only a failed request or a refusal
// falls back to the local copy.
export async function fetchDestinations() {
  try {
    const res = await fetch('/api/v1/destinations');
    if (res.ok) {
      const list = await res.json();
      if (Array.isArray(list)) return list;
    }
  } catch {
    // server unreachable
  }
  return storedDestinations() ?? [];
}

// GET /auto-send; a failed request leaves no selection and the switch off.
export async function fetchAutoSend() {
  try {
    const res = await fetch('/api/v1/auto-send');
    if (res.ok) return readAutoSend(await res.json());
  } catch {
    // server unreachable
  }
  return { destinationIDs: [], enabled: false };
}

// The selection a split button's items describe: ticked destinations in item order and the switch.
export function selectionFromItems(items) {
  const enabled = items.some((i) => i.id === 'auto-send-toggle' && i.checked);
  const destinationIDs = items.filter((i) => i.type === 'checkbox' && i.checked && i.id !== 'no-destinations').map((i) => i.id);
  return { destinationIDs, enabled };
}

// Tells this window (event) and the other one (bus) that something changed.
export function announce(kind, detail, bus) {
  window.dispatchEvent(new CustomEvent(`tessivar:${kind}`, { detail }));
  bus?.postMessage({ type: kind, ...detail });
}

// What the toast says after the automatic selection changed; `names` maps ids to destination names.
export function autoSendChangeText({ destinationIDs, enabled }, names) {
  const list = destinationIDs.map((id) => names.get(id) ?? id);
  if (!list.length) return 'Automatic sending: no destination ticked. New captures are not sent anywhere.';
  const joined = list.length === 1 ? list[0] : `${list.slice(0, -1).join(', ')} and ${list.at(-1)}`;
  if (!enabled) return `Automatic sending is off. When switched on, every new capture goes to ${joined}.`;
  return `Automatic sending: every new capture now goes to ${joined}.`;
}

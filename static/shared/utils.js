// Text escaping, number/size/rate/duration/date formatting and a button flash.

export function escapeHtml(text) {
  const el = document.createElement('div');
  el.textContent = text;
  return el.innerHTML;
}

export function escapeAttr(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

const oneDecimal = (v) => String(Math.round(v * 10) / 10);

// The unit index is clamped to the table, so sizes past it (and below 1 byte) still print a unit.
function scaled(bytes, units) {
  let i = Math.floor(Math.log(bytes) / Math.log(1024));
  if (!Number.isFinite(i) || i < 0) i = 0;
  i = Math.min(i, units.length - 1);
  return oneDecimal(bytes / 1024 ** i) + ' ' + units[i];
}

export function formatBytes(bytes) {
  if (bytes === 0) return '0 B';
  return scaled(bytes, ['B', 'KB', 'MB', 'GB', 'TB']);
}

export function formatNumber(n) {
  return Number(n).toLocaleString();
}

export function formatRate(value) {
  if (value === null || value === undefined) return '\u2014';
  if (value < 10) return value.toFixed(2);
  return Math.round(value).toLocaleString();
}

export function formatBytesRate(bytesPerSecond) {
  if (bytesPerSecond === null || bytesPerSecond === undefined || bytesPerSecond === 0) return '0 B/s';
  return scaled(bytesPerSecond, ['B/s', 'KB/s', 'MB/s', 'GB/s']);
}

export function formatPercent(value) {
  if (value === null || value === undefined) return '\u2014';
  return value.toFixed(1) + '%';
}

export function formatUptime(seconds) {
  if (seconds === null || seconds === undefined) return '\u2014';
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m ${sec}s`;
  if (m > 0) return `${m}m ${sec}s`;
  return `${sec}s`;
}

export function formatDate(timestamp) {
  if (!timestamp) return '\u2014';
  const d = new Date(timestamp);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function flashButton(button, success, label, duration = 5000) {
  if (!button) return;
  const text = button.textContent;
  const background = button.style.background;
  const color = button.style.color;
  button.textContent = label ?? (success ? 'Saved!' : 'Error');
  button.style.background = success ? 'var(--success, #2ea043)' : 'var(--danger, #da3633)';
  button.style.color = '#fff';
  setTimeout(() => {
    button.textContent = text;
    button.style.background = background;
    button.style.color = color;
  }, duration);
}

// showConfirm(title, message, options): a confirmation dialog whose confirm action must be held
// for one second. Resolves true when confirmed, false when cancelled or closed.
import './components/ymra-modal.js';
import './components/ymra-confirm-button.js';

export function showConfirm(title, message, options = {}) {
  const { confirmText = 'Confirm', cancelText = 'Cancel', danger = false, html = false } = options;
  const modal = document.createElement('ymra-modal');
  modal.title = title;
  document.body.appendChild(modal);
  return new Promise((resolve) => {
    const body = modal.body;
    if (!body) {
      resolve(false);
      return;
    }
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      modal.remove();
      resolve(value);
    };
    body.replaceChildren();
    const text = document.createElement('p');
    text.className = 'confirm-message';
    if (html) text.innerHTML = message;
    else text.textContent = message;
    const actions = document.createElement('div');
    actions.className = 'confirm-actions';
    const cancel = document.createElement('button');
    cancel.className = 'secondary';
    cancel.textContent = cancelText;
    const confirm = document.createElement('ymra-confirm-button');
    confirm.className = danger ? 'confirm-button-danger' : 'confirm-button-new';
    confirm.setAttribute('label', confirmText);
    confirm.setAttribute('duration', '1000');
    actions.append(cancel, confirm);
    body.append(text, actions);
    cancel.addEventListener('click', () => done(false));
    confirm.addEventListener('confirm', () => done(true));
    modal.addEventListener('close', () => done(false));
  });
}

export default showConfirm;

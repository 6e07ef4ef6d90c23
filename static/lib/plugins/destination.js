// Base class of every destination type a plug-in registers.
export class Destination {
  static destinationID = '';
  static name = '';
  static description = '';
  static targetsCodingAgent = false;

  constructor(context) {
    this._context = context;
  }

  renderConfigUI(container) {
    const p = document.createElement('p');
    p.className = 'destination-no-config';
    p.textContent = 'No configuration needed.';
    container.appendChild(p);
  }

  validateConfig() {
    return { valid: true };
  }

  async onSend() {
    throw new Error('onSend not implemented');
  }
}

export default Destination;

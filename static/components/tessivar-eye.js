// The animated eye logo (CSS 3D).
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarEye extends HTMLElement {}

if (!customElements.get('tessivar-eye')) customElements.define('tessivar-eye', TessivarEye);

// The animated eye logo (WebGL).
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarEye3d extends HTMLElement {}

if (!customElements.get('tessivar-eye-3d')) customElements.define('tessivar-eye-3d', TessivarEye3d);

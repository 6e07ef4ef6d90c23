// The mark-up canvas: objects, tools, rendering and export.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarCanvas extends HTMLElement {}

if (!customElements.get('tessivar-canvas')) customElements.define('tessivar-canvas', TessivarCanvas);

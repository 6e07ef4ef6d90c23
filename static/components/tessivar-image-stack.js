// The overlay's image-history stack.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarImageStack extends HTMLElement {}

if (!customElements.get('tessivar-image-stack')) customElements.define('tessivar-image-stack', TessivarImageStack);

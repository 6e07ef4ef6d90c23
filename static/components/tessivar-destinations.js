// The overlay's destinations widget.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarDestinations extends HTMLElement {}

if (!customElements.get('tessivar-destinations')) customElements.define('tessivar-destinations', TessivarDestinations);

// A stand-alone tool bar element that no page loads.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarToolbar extends HTMLElement {}

if (!customElements.get('tessivar-toolbar')) customElements.define('tessivar-toolbar', TessivarToolbar);

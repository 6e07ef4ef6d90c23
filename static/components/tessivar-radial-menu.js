// The overlay's radial menu.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarRadialMenu extends HTMLElement {}

if (!customElements.get('tessivar-radial-menu')) customElements.define('tessivar-radial-menu', TessivarRadialMenu);

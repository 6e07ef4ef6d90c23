// The overlay application: hooks of the shell, capture loading, submit.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarApp extends HTMLElement {}

if (!customElements.get('tessivar-app')) customElements.define('tessivar-app', TessivarApp);

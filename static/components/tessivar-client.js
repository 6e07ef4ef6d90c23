// The client application: sessions, destinations, plug-ins and settings.
// Not built yet: the element is registered so the page loads; it shows nothing.
export class TessivarClient extends HTMLElement {}

if (!customElements.get('tessivar-client')) customElements.define('tessivar-client', TessivarClient);

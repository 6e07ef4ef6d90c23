// <ymra-info-box [compact] [warning]>: a hint with an icon. The caller's markup is its content.
import { elements } from '../elements.js';

const { svg, circle, line, path, div } = elements;

function icon(warning, compact) {
  const size = compact ? (warning ? 20 : 16) : warning ? 24 : 20;
  const shapes = warning
    ? [
        path.d('M12 3 L22 20 L2 20 Z')(),
        line.x1(12).y1(10).x2(12).y2(14)(),
        line.x1(12).y1(17).x2(12.01).y2(17)(),
      ]
    : [
        circle.cx(12).cy(12).r(10)(),
        line.x1(12).y1(16).x2(12).y2(12)(),
        line.x1(12).y1(8).x2(12.01).y2(8)(),
      ];
  return svg
    .class('ymra-info-box__icon')
    .viewBox('0 0 24 24')
    .width(size)
    .height(size)
    .fill('none')
    .stroke(warning ? '#d29922' : '#58a6ff')
    .strokeWidth(2)
    .strokeLinecap('round')
    .strokeLinejoin('round')(shapes);
}

export class YmraInfoBox extends HTMLElement {
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    const warning = this.hasAttribute('warning');
    const compact = this.hasAttribute('compact');
    // The variant is fixed at the first connection; later attribute changes do not restyle it.
    if (warning) this.classList.add('ymra-info-box--warning');
    if (compact) this.classList.add('ymra-info-box--compact');
    const markup = this.innerHTML;
    this.replaceChildren();
    const content = div.class('ymra-info-box__content').build(document);
    content.innerHTML = markup;
    const container = div.class('ymra-info-box__container')(icon(warning, compact), content).build(document);
    this.appendChild(container);
  }
}

if (!customElements.get('ymra-info-box')) customElements.define('ymra-info-box', YmraInfoBox);

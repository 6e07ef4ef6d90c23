// The eye logo as a sphere drawn per pixel by a WebGL 2 fragment shader: the iris artwork wrapped on
// its front half, a highlight fixed to the camera, and blinking as a band that narrows onto a line.
import { applySizeAttribute } from './tessivar-eye.js';

export const DEFAULT_EYE_TEXTURE = '/static/icons/dynamic-eye/eye-without-specular.png';
const EDGE_SOFTNESS_PX = 1.35;
const SPHERE_RADIUS = 0.95; // of the canvas's half side, as RADIUS in the shader
const MAX_TURN = Math.PI / 3;
const DEFAULT_BLINK = { minIntervalMs: 2500, maxIntervalMs: 7000, angleDeg: 90, closeMs: 70, holdMs: 30, openMs: 150 };
// An eye whose cursor has not moved for this long stops blinking until it moves again: every
// frame of a blink repaints the window, which costs a core's worth on software GL. An eye whose
// cursor has not moved at all since it was placed (a window just opened, nobody at the mouse)
// does not blink either.
export const BLINK_REST_AFTER_MS = 15_000;
// A blink is drawn on every other frame of a 60 Hz display, and on the first frame of each of its
// phases (so the eye is seen shut): each frame repaints the window, and a quarter-second blink
// reads the same at half the frames.
const BLINK_FRAME_MS = 25;

const VERTEX = `#version 300 es
in vec2 a_pos;
out vec2 v_p;
void main() { v_p = a_pos; gl_Position = vec4(a_pos, 0.0, 1.0); }`;

const FRAGMENT = `#version 300 es
precision highp float;
in vec2 v_p;
out vec4 outColor;
uniform sampler2D u_tex;
uniform mat3 u_rotT;
uniform float u_rim;
uniform vec3 u_eyeColor;
uniform vec4 u_specColor;
uniform float u_blink;
uniform float u_blinkAngle;
const float RADIUS = 0.95;
void main() {
  vec2 p = v_p;
  float r = length(p);
  float e = max(u_rim, 1.25 * fwidth(r));
  if (r > RADIUS + e) discard;
  vec2 q = p / RADIUS;
  float z = sqrt(max(0.0, 1.0 - dot(q, q)));
  vec3 s = vec3(q, z);
  vec3 l = u_rotT * s;
  vec3 color = u_eyeColor;
  if (l.z > 0.0 && u_blink > 0.001) {
    float ca = cos(u_blinkAngle), sa = sin(u_blinkAngle);
    float bx = l.x * ca + l.y * sa;
    float by = -l.x * sa + l.y * ca;
    if (abs(by) <= u_blink) {
      float by2 = by / u_blink;
      float ex = bx * ca - by2 * sa;
      float ey = bx * sa + by2 * ca;
      vec4 t = texture(u_tex, vec2(ex * 0.5 + 0.5, 0.5 - ey * 0.5));
      color = t.rgb + color * (1.0 - t.a);
    }
  }
  vec3 L = normalize(vec3(0.50, 0.55, 0.85));
  vec3 H = normalize(L + vec3(0.0, 0.0, 1.0));
  float spec = smoothstep(0.9940, 0.9975, dot(s, H)) * 0.85;
  color = mix(color, u_specColor.rgb, spec * u_specColor.a);
  float alpha = 1.0 - smoothstep(RADIUS - e, RADIUS + e, r);
  outColor = vec4(color * alpha, alpha);
}`;

const clamp01 = (v) => Math.min(1, Math.max(0, typeof v === 'number' && !Number.isNaN(v) ? v : 0));

// The look rotation's transpose, column-major, for a cursor offset (x, y) from an eye of CSS width w.
export function lookMatrix(x, y, width) {
  const d = width * 1.2;
  const yaw = Math.max(-MAX_TURN, Math.min(MAX_TURN, Math.atan2(Number(x) || 0, d)));
  const pitch = Math.max(-MAX_TURN, Math.min(MAX_TURN, Math.atan2(Number(y) || 0, d)));
  const cy = Math.cos(yaw), sy = Math.sin(yaw), cp = Math.cos(pitch), sp = Math.sin(pitch);
  return { yaw, pitch, matrix: new Float32Array([cy, sy * sp, sy * cp, 0, cp, -sp, -sy, cy * sp, cy * cp]) };
}

export function normaliseSpecular(color) {
  if (!Array.isArray(color) || color.length < 3) return null;
  return [clamp01(color[0]), clamp01(color[1]), clamp01(color[2]), color.length > 3 ? clamp01(color[3]) : 1];
}

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error('eye-3d shader compile: ' + gl.getShaderInfoLog(shader));
  return shader;
}

export class TessivarEye3d extends HTMLElement {
  static get observedAttributes() {
    return ['size', 'texture-source'];
  }

  constructor() {
    super();
    this._x = 0;
    this._y = 0;
    this._frame = 0;
    this._eyeColor = [0, 0, 0];
    this._specular = [1, 1, 1, 1];
    this._blinkScale = 1;
    this._blinkConfig = { ...DEFAULT_BLINK };
    this._autoBlink = true;
    this._blinkRun = null;
    this._blinkTimer = 0;
    this._lookedAt = -Infinity;
    this._placed = false;
    this._drawn = ''; // what the canvas shows: a draw that would show the same is skipped
    const root = this.attachShadow({ mode: 'open' });
    root.innerHTML = `<style>:host { display: inline-block; width: var(--eye-size, 5rem); height: var(--eye-size, 5rem); pointer-events: none; user-select: none; -webkit-user-select: none; } canvas { display: block; width: 100%; height: 100%; }</style><canvas></canvas>`;
    this._canvas = root.querySelector('canvas');
    this._onActivity = () => this._evaluateAutoBlink();
    this._onPointerDown = (e) => {
      const r = this.getBoundingClientRect();
      if (e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom) this.blink();
    };
  }

  connectedCallback() {
    applySizeAttribute(this);
    if (!this._gl && !this._noGl) this._initGl();
    // The observer's first call, after the page's first layout, sizes the canvas and draws; sizing
    // it here would force a layout of the page while it is still being built, and draw twice.
    if (this._gl) {
      this._resize = new ResizeObserver(() => this._fitCanvas());
      this._resize.observe(this);
    }
    window.addEventListener('focus', this._onActivity);
    window.addEventListener('blur', this._onActivity);
    document.addEventListener('visibilitychange', this._onActivity);
    window.addEventListener('pointerdown', this._onPointerDown, true);
    this._evaluateAutoBlink();
  }

  disconnectedCallback() {
    this._resize?.disconnect();
    this._resize = null;
    clearTimeout(this._blinkTimer);
    this._blinkTimer = 0;
    this._cancelBlink();
    window.removeEventListener('focus', this._onActivity);
    window.removeEventListener('blur', this._onActivity);
    document.removeEventListener('visibilitychange', this._onActivity);
    window.removeEventListener('pointerdown', this._onPointerDown, true);
  }

  attributeChangedCallback(name) {
    if (name === 'size') applySizeAttribute(this);
    else if (name === 'texture-source' && this._gl) this.setTexture(this.getAttribute('texture-source') || DEFAULT_EYE_TEXTURE).catch(() => {});
  }

  // --- WebGL set-up ------------------------------------------------------------------------------

  _initGl() {
    const gl = this._canvas.getContext('webgl2', { premultipliedAlpha: true, antialias: false, alpha: true, preserveDrawingBuffer: true });
    if (!gl) {
      this._noGl = true;
      console.warn('[tessivar-eye-3d] WebGL2 unavailable; eye will not render');
      return;
    }
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error('eye-3d link: ' + gl.getProgramInfoLog(program));
    gl.useProgram(program);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const pos = gl.getAttribLocation(program, 'a_pos');
    gl.enableVertexAttribArray(pos);
    gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
    this._uniforms = {};
    for (const name of ['u_tex', 'u_rotT', 'u_rim', 'u_eyeColor', 'u_specColor', 'u_blink', 'u_blinkAngle']) this._uniforms[name] = gl.getUniformLocation(program, name);
    this._texture = this._newTexture(gl);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([255, 255, 255, 255]));
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.clearColor(0, 0, 0, 0);
    this._gl = gl;
    this.setTexture(this.getAttribute('texture-source') || DEFAULT_EYE_TEXTURE).catch(() => {});
  }

  _newTexture(gl) {
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return texture;
  }

  // Setting a canvas's size clears it, even to the size it has: only a new size is set and drawn.
  _fitCanvas() {
    const { width, height } = this.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(width * dpr));
    const h = Math.max(1, Math.round(height * dpr));
    if (w === this._canvas.width && h === this._canvas.height && this._fitted) return;
    this._fitted = true;
    this._canvas.width = w;
    this._canvas.height = h;
    this._drawn = '';
    this._draw();
  }

  // --- public interface --------------------------------------------------------------------------

  setMousePosition(x, y) {
    const before = this._look();
    this._x = Number(x) || 0;
    this._y = Number(y) || 0;
    // The first position only places the pupil; a later one is the cursor moving.
    if (this._placed) this._lookedAt = performance.now();
    this._placed = true;
    if (!this._blinkTimer) this._evaluateAutoBlink();
    // A move that leaves the eye turned as it was asks for no frame.
    if (before === undefined || this._look() !== before) this._schedule();
  }

  // The old texture stays until the new image is on the GPU.
  setTexture(address) {
    const src = address || DEFAULT_EYE_TEXTURE;
    return new Promise((resolve, reject) => {
      const image = new Image();
      image.crossOrigin = 'anonymous';
      image.onload = () => {
        const gl = this._gl;
        if (gl) {
          const texture = this._newTexture(gl);
          gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
          gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
          if (this._texture) gl.deleteTexture(this._texture);
          this._texture = texture;
          this._drawn = '';
          this._schedule();
        }
        resolve();
      };
      image.onerror = () => {
        console.warn(`[tessivar-eye-3d] texture load failed: ${src}`);
        if (this._gl) this._gl.bindTexture(this._gl.TEXTURE_2D, this._texture);
        reject(new Error(`texture load failed: ${src}`));
      };
      image.src = src;
    });
  }

  setEyeColor(rgb) {
    if (!Array.isArray(rgb) || rgb.length < 3) return;
    this._eyeColor = [clamp01(rgb[0]), clamp01(rgb[1]), clamp01(rgb[2])];
    this._schedule();
  }

  setSpecularColor(color) {
    const c = normaliseSpecular(color);
    if (!c) return;
    this._specular = c;
    this._schedule();
  }

  setAutoBlink(on) {
    this._autoBlink = Boolean(on);
    this._evaluateAutoBlink();
  }

  setBlinkConfig(partial) {
    if (!partial || typeof partial !== 'object') return;
    for (const key of Object.keys(DEFAULT_BLINK))
      if (typeof partial[key] === 'number' && !Number.isNaN(partial[key])) this._blinkConfig[key] = partial[key];
    this._schedule();
  }

  blink(overrides = {}) {
    this._cancelBlink();
    const c = this._blinkConfig;
    const closeMs = overrides.closeMs ?? c.closeMs;
    const holdMs = overrides.holdMs ?? c.holdMs;
    const openMs = overrides.openMs ?? c.openMs;
    return new Promise((resolve) => {
      const run = { resolve, frame: 0, phase: -1, drawnAt: -Infinity };
      this._blinkRun = run;
      const start = performance.now();
      const step = (now) => {
        if (this._blinkRun !== run) return;
        const t = now - start;
        const phase = t < closeMs ? 0 : t < closeMs + holdMs ? 1 : t < closeMs + holdMs + openMs ? 2 : 3;
        if (phase === 0) this._blinkScale = 1 - (t / closeMs) ** 3;
        else if (phase === 1) this._blinkScale = 0;
        else if (phase === 2) this._blinkScale = 1 - (1 - (t - closeMs - holdMs) / openMs) ** 3;
        else {
          this._blinkScale = 1;
          this._blinkRun = null;
          this._draw();
          resolve();
          return;
        }
        if (phase !== run.phase || now - run.drawnAt >= BLINK_FRAME_MS) {
          run.phase = phase;
          run.drawnAt = now;
          this._draw();
        }
        run.frame = requestAnimationFrame(step);
      };
      run.frame = requestAnimationFrame(step);
    });
  }

  // --- internals ---------------------------------------------------------------------------------

  _cancelBlink() {
    const run = this._blinkRun;
    if (!run) return;
    this._blinkRun = null;
    cancelAnimationFrame(run.frame);
    this._blinkScale = 1;
    run.resolve();
  }

  _blinkActive() {
    return (
      this._autoBlink &&
      this.isConnected &&
      document.hasFocus() &&
      document.visibilityState === 'visible' &&
      performance.now() - this._lookedAt < BLINK_REST_AFTER_MS
    );
  }

  _evaluateAutoBlink() {
    if (!this._blinkActive()) {
      clearTimeout(this._blinkTimer);
      this._blinkTimer = 0;
      return;
    }
    if (this._blinkTimer) return;
    const min = Math.max(0, this._blinkConfig.minIntervalMs);
    const max = Math.max(min, this._blinkConfig.maxIntervalMs);
    this._blinkTimer = setTimeout(async () => {
      this._blinkTimer = 0;
      if (!this._blinkActive()) return;
      await this.blink();
      this._evaluateAutoBlink();
    }, min + Math.random() * (max - min));
  }

  // The eye's turn for the cursor, at the width it was last drawn with (none before its first
  // draw: reading its width then would lay out a page still being built).
  _look() {
    if (this._drawnWidth === undefined) return undefined;
    const { yaw, pitch } = lookMatrix(this._x, this._y, this._drawnWidth);
    return `${yaw},${pitch}`;
  }

  _schedule() {
    if (this._frame) return;
    this._frame = requestAnimationFrame(() => {
      this._frame = 0;
      this._draw();
    });
  }

  _draw() {
    const gl = this._gl;
    const canvas = this._canvas;
    if (!gl || !canvas.width || !canvas.height) return;
    const cssWidth = this.getBoundingClientRect().width || canvas.width;
    const { matrix } = lookMatrix(this._x, this._y, cssWidth);
    this._drawnWidth = cssWidth;
    // A cursor far off turns the eye as far as it goes, wherever it is, and each frame of it would
    // repaint the window for the same picture.
    const rim = (2 * EDGE_SOFTNESS_PX * (window.devicePixelRatio || 1)) / Math.max(canvas.width, canvas.height);
    // The blink's band to whole pixels of the sphere's radius: its last frames of opening move the
    // edge by a fraction of a pixel, and are skipped as the same picture.
    const radius = (SPHERE_RADIUS * Math.min(canvas.width, canvas.height)) / 2;
    const band = Math.min(1, Math.round(this._blinkScale * radius) / radius);
    const shown = [...matrix, rim, ...this._eyeColor, ...this._specular, band, this._blinkConfig.angleDeg].join();
    if (shown === this._drawn) return;
    this._drawn = shown;
    const u = this._uniforms;
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this._texture);
    gl.uniform1i(u.u_tex, 0);
    gl.uniformMatrix3fv(u.u_rotT, false, matrix);
    gl.uniform1f(u.u_rim, rim);
    gl.uniform3fv(u.u_eyeColor, this._eyeColor);
    gl.uniform4fv(u.u_specColor, this._specular);
    gl.uniform1f(u.u_blink, band);
    gl.uniform1f(u.u_blinkAngle, (this._blinkConfig.angleDeg * Math.PI) / 180);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
}

if (!customElements.get('tessivar-eye-3d')) customElements.define('tessivar-eye-3d', TessivarEye3d);

// Pointer recovery through the shell: a press the web view did not deliver (the overlay window
// took the focus with it, or the page was busy) is seen in the shell's pointer state and starts
// the operation it would have; an operation whose release never arrives ends where the shell saw
// the button go up. Only with the shell's command bridge. These methods join the canvas element's
// own.

const INPUT_COOLDOWN_MS = 300;

export const recoveryMethods = {

  _bridge() {
    return window.tessivarShell?.invoke ? window.tessivarShell : null;
  },

  async _pointerState() {
    const bridge = this._bridge();
    if (!bridge) return null;
    const [x, y, focused, down, inView] = await bridge.invoke('get_pointer_state', {});
    const r = this._layers.overlay.getBoundingClientRect();
    return { x: x - r.left, y: y - r.top, clientX: x, clientY: y, focused, down, inView: inView === true };
  },

  _startNativePoll() {
    if (!this._bridge() || this._poll.running) return;
    this._poll.running = true;
    const tick = async () => {
      if (!this._poll.running || this._trackedPointer === null) {
        this._poll.running = false;
        return;
      }
      let s;
      try {
        s = await this._pointerState();
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
        this._poll.running = false;
        return;
      }
      if (!this._poll.running || this._trackedPointer === null) return;
      const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
      const last = this._lastTracked;
      if (!s.down) {
        this._endFromNative(s);
        return;
      }
      if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) {
        this._lastTracked = p;
        this._cursor = p;
        this._move(p, this._shift, true);
      }
      this._poll.frame = requestAnimationFrame(tick);
    };
    this._poll.frame = requestAnimationFrame(tick);
  },

  // The button seen up at `s`: a slow look may see the release somewhere it never saw the pointer
  // move to, so the operation ends where the button went up, not where the last look was.
  _endFromNative(s) {
    const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
    const last = this._lastTracked;
    if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) this._move(p, this._shift, true);
    if (this.operationActive) this._release(p);
    else this._stopTracking();
  },

  _canRecover() {
    return !this.inputCooldown && !this._recoveryCooldown && this._trackedPointer === null && !this.operationActive && this._shown;
  },

  _startFromNative(s, how) {
    if (!this._canRecover()) return false;
    if (document.elementFromPoint(s.clientX, s.clientY) !== this._layers.overlay) return false;
    if (s.x < 0 || s.y < 0 || s.x > this.width || s.y > this.height) return false;
    this._trackedPointer = 'native-focus';
    this._lastTracked = { x: s.x, y: s.y };
    console.info(`[pointer-recovery] starting from ${how} at x=${Math.round(s.x)} y=${Math.round(s.y)} tool=${this._tool}`);
    this.beginOperation(s.x, s.y, this._shift);
    this._startNativePoll();
    return true;
  },

  // The page got a press as its own event (also one it ignores, during the cooldown or on a
  // widget): the shell's pointer state never starts an operation for it.
  _notePress() {
    this._idle.presses++;
    this._idle.wasDown = true;
    this._idle.candidate = null;
  },

  // One look at the shell's pointer state, asked for when the page had seen `presses` presses. A
  // press the web view did not deliver starts an operation only at the second look, where the
  // first saw it: a press the view does deliver has arrived by then, and the operation begins
  // where the button went down, not where the pointer has moved since. A press that is up again
  // at the second look ends there.
  _considerPress(s, presses, how) {
    if (presses !== this._idle.presses) return;  // the page's own press came meanwhile
    const first = this._idle.candidate;
    this._idle.candidate = null;
    if (!s.down) {
      this._idle.wasDown = false;
      if (first && this._startFromNative(first.s, first.how)) this._endFromNative(s);
      return;
    }
    if (this._idle.wasDown || s.inView) {
      this._idle.wasDown = true;
      return;
    }
    if (!first) {
      this._idle.candidate = { s, how };
      return;
    }
    this._idle.wasDown = true;
    this._startFromNative(first.s, first.how);
  },

  async _focusRecovery() {
    if (!this._bridge()) return;
    console.info('[pointer-recovery] native/browser focus callback');
    if (!this._canRecover()) return;
    const presses = this._idle.presses;
    let s;
    try {
      s = await this._pointerState();
    } catch (err) {
      console.debug('[pointer-recovery] get_pointer_state failed', err);
      return;
    }
    if (this._canRecover()) this._considerPress(s, presses, 'focus');
  },

  _startIdleWatch() {
    if (this._idle.timer || !this._bridge() || document.visibilityState !== 'visible') return;
    let busy = false;
    this._idle.timer = setInterval(async () => {
      if (busy || !this._canRecover()) return;
      busy = true;
      const presses = this._idle.presses;
      try {
        const s = await this._pointerState();
        if (this._canRecover()) this._considerPress(s, presses, 'native down');
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
      } finally {
        busy = false;
      }
    }, 25);
  },

  _stopIdleWatch() {
    clearInterval(this._idle.timer);
    this._idle.timer = null;
    this._idle.candidate = null;
  },

  // The 300 ms after a capture in which presses start nothing.
  startInputCooldown() {
    this.inputCooldown = true;
    clearTimeout(this._cooldownTimer);
    this._cooldownTimer = setTimeout(() => (this.inputCooldown = false), INPUT_COOLDOWN_MS);
  },

  // The same 300 ms for the shell's pointer state alone: the page's own presses count at once.
  startRecoveryCooldown() {
    this._recoveryCooldown = true;
    clearTimeout(this._recoveryTimer);
    this._recoveryTimer = setTimeout(() => (this._recoveryCooldown = false), INPUT_COOLDOWN_MS);
  },
};

// An observable record: writes are stored at once and announced together in the next microtask,
// each listener receiving the whole set of keys that changed.

const METHODS = new Set(['on', 'off', 'once', 'toJSON', 'reset']);

export class ReactiveState {
  constructor(initial = {}) {
    const values = Object.assign(Object.create(null), initial);
    const listeners = new Map();
    let pending = new Set();
    let scheduled = false;
    let proxy;

    // Most recently added first; a listener marked `_dead` is dropped instead of called.
    const callList = (key, changed) => {
      const list = listeners.get(key);
      if (!list) return;
      const snapshot = list.slice();
      for (let i = snapshot.length - 1; i >= 0; i--) {
        const cb = snapshot[i];
        if (cb._dead === true) {
          const at = list.indexOf(cb);
          if (at >= 0) list.splice(at, 1);
          continue;
        }
        cb(changed, proxy);
      }
    };
    const notify = (changed) => {
      for (const key of changed) callList(key, changed);
      callList('*', changed);
    };
    const flush = () => {
      scheduled = false;
      const changed = pending;
      pending = new Set();
      notify(changed);
    };

    const methods = {
      on(key, callback) {
        if (!listeners.has(key)) listeners.set(key, []);
        listeners.get(key).push(callback);
        return proxy;
      },
      off(key, callback) {
        const list = listeners.get(key);
        const at = list ? list.indexOf(callback) : -1;
        if (at >= 0) list.splice(at, 1);
        return proxy;
      },
      once(key, callback) {
        const wrapper = (...args) => {
          methods.off(key, wrapper);
          return callback(...args);
        };
        return methods.on(key, wrapper);
      },
      toJSON() {
        return { ...values };
      },
      reset(newValues = {}) {
        const keys = new Set([...Object.keys(values), ...Object.keys(newValues)]);
        const changed = new Set();
        for (const key of keys) {
          const next = Object.prototype.hasOwnProperty.call(newValues, key) ? newValues[key] : undefined;
          if (Object.is(values[key], next)) continue;
          values[key] = next;
          changed.add(key);
        }
        if (changed.size) notify(changed);
        return proxy;
      },
    };

    proxy = new Proxy(this, {
      get(target, key, receiver) {
        if (typeof key === 'symbol') return Reflect.get(target, key, receiver);
        if (METHODS.has(key)) return methods[key];
        return values[key];
      },
      set(target, key, value) {
        if (typeof key === 'symbol') return true;
        if (Object.is(values[key], value)) return true;
        values[key] = value;
        pending.add(key);
        if (!scheduled) {
          scheduled = true;
          queueMicrotask(flush);
        }
        return true;
      },
      has(target, key) {
        return typeof key === 'string' && key in values;
      },
      ownKeys() {
        return Reflect.ownKeys(values);
      },
      getOwnPropertyDescriptor(target, key) {
        if (typeof key !== 'string' || !(key in values)) return undefined;
        return { value: values[key], writable: true, enumerable: true, configurable: true };
      },
      deleteProperty(target, key) {
        if (typeof key === 'string') delete values[key];
        return true;
      },
    });
    return proxy;
  }
}

export default ReactiveState;

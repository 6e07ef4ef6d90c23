// A built-in destination plug-in. Not built yet: setup registers nothing.
export function setup() {}

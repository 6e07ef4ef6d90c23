// Session-token wrapper of fetch. Not built yet.
export {};

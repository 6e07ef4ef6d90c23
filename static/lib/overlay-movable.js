// Movable overlay widgets. Not built yet.
export {};

// Base class of every destination type. Not built yet.
export class Destination {}

export default Destination;

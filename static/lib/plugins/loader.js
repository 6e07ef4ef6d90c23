// The JavaScript plug-in loader. Not built yet.
export class PluginLoader {}

// Base class of every web plug-in.
export class Plugin {
  static pluginID = '';
  static name = '';
  static version = '0.0.0';
  static icon = '';

  constructor(context) {
    this._context = context;
  }

  onInstall() {}

  onUninstall() {}

  onConfigChange() {}

  async shutdown() {}
}

export default Plugin;

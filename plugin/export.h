// The one export macro of the plug-in: everything else is hidden.
#ifndef QW_PLUGIN_EXPORT_H
#define QW_PLUGIN_EXPORT_H

#define QW_PLUGIN_EXPORT __attribute__((visibility("default")))

#endif

// The one export macro of the plug-in: everything else is hidden.
#ifndef QW_PLUGIN_EXPORT_H
#define QW_PLUGIN_EXPORT_H

#if defined(_WIN32)
#define QW_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QW_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#endif

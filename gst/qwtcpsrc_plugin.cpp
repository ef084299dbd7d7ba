// The GStreamer plugin "qwtcpsrc": registers the qwtcpsrc element.
#include <gst/gst.h>

#include "gstqwtcpsrc.h"

#ifndef PACKAGE
// Exposes the element to GStreamer through the plugin entry point; a build that already defines
// PACKAGE keeps its own value.
#define PACKAGE "qw-tcp-source"
#endif

// A false result makes GStreamer treat the plugin as failed to load.
static gboolean plugin_init(GstPlugin* pPlugin) { return GST_ELEMENT_REGISTER(qwtcpsrc, pPlugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qwtcpsrc,
                  "TCP media stream source through the qw_tcp_source plug-in", plugin_init,
                  QW_GST_VERSION, "LGPL", "qw-tcp-source", QW_GST_HOMEPAGE)

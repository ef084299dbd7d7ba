// qwtcpsrc: a live GStreamer source element that receives one media stream
// over one TCP connection through the qw_tcp_source plug-in, which it loads
// with dlopen and drives through the plug-in's public headers.
#ifndef GST_QW_TCPSRC_H
#define GST_QW_TCPSRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QW_TCP_SRC (gst_qw_tcp_src_get_type())
G_DECLARE_FINAL_TYPE(GstQwTcpSrc, gst_qw_tcp_src, GST, QW_TCP_SRC, GstPushSrc)

typedef enum {
    GST_QW_TCP_SRC_MODE_CLIENT = 0,
    GST_QW_TCP_SRC_MODE_SERVER = 1,
} GstQwTcpSrcMode;

#define GST_TYPE_QW_TCP_SRC_MODE (gst_qw_tcp_src_mode_get_type())
GType gst_qw_tcp_src_mode_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(qwtcpsrc);

G_END_DECLS

#endif

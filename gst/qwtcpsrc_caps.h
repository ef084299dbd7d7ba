// The caps of a stream whose caps are not set: decided from its first packet.
#ifndef GST_QW_TCPSRC_CAPS_H
#define GST_QW_TCPSRC_CAPS_H

#include <gst/gst.h>

// Caps for the stream whose first packet is pcData, for the source pad
// pSrcPad: a program stream (pack header, system header or stream map at the
// start) gives MPEG-2 system-stream caps; an RTP version 2 header gives
// application/x-rtp with its payload type (and, for a static payload type,
// its media, encoding name and clock rate), completed by what downstream
// accepts; anything else gives application/octet-stream. Never null.
GstCaps* qwCapsForFirstPacket(GstPad* pSrcPad, const guint8* pcData, gsize ulLen);

#endif

// The qwtcpsrc element. One element owns one source object of the plug-in,
// created on READY -> PAUSED and deleted on PAUSED -> READY. Each output
// buffer is one packet of the plug-in, which writes it straight into the
// buffer's own memory.
#include "gstqwtcpsrc.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin_module.h"
#include "qwtcpsrc_caps.h"
#include "qwtcpsrc_log.h"
#include "qwtcpsrc_loss.h"
#include "qwtcpsrc_settings.h"

// Turns a stream received by the TCP source plug-in into GStreamer buffers, as a live push source.
// Application threads store settings under the object lock; start() copies them, loads the
// plug-in, opens a source and sets up a buffer pool, after which the base class's streaming thread
// calls create() for one buffer at a time. Everything that lives from start() to stop() sits in
// SrcState, where objLifeLock keeps the bit-rate query away from a source being made or torn down.
// The loss watch there decides whether a broken connection ends the stream or is followed by the
// next one.
GST_DEBUG_CATEGORY_STATIC(qw_tcp_src_debug);
#define GST_CAT_DEFAULT qw_tcp_src_debug

namespace {

// The buffer size when blocksize is left alone. A packet with a 16-bit length, as in RFC 4571
// framing, has at most 65535 bytes and so fits.
constexpr guint kDefaultBlocksize = 65536;
constexpr guint kDefaultConnectAttempts = 2400;
constexpr gint kDefaultPort = 4953;
const char* const kDefaultHost = "localhost";
// Port IDs the element chooses for itself start here, well away from small
// numbers a host of its own in the same process is likely to use.
constexpr uint32_t kFirstOwnPortID = 0x71C00000u;
// A read failure quicker than this is followed by a pause of this length:
// one receive poll of the plug-in, so unlock() still takes at most that.
constexpr gint64 kQuickFailureUs = 15000;

enum {
    // GObject reserves property ID 0, so the real IDs start at 1.
    PROP_0,
    PROP_MODE,
    PROP_HOST,
    PROP_PORT,
    PROP_LOCAL_PORT,
    PROP_PEER_ADDRESS,
    PROP_RECONNECT_AFTER,
    PROP_CONNECT_ATTEMPTS,
    PROP_NAT_MODE,
    PROP_NAT_CODE,
    PROP_PORT_ID,
    PROP_CAPS,
    PROP_PLUGIN_PATH,
    PROP_BIT_RATE,
    PROP_STATS,
};

// What the element counts for the "stats" property; read from any thread.
struct SrcCounters {
    // Each counter is atomic by itself, but the set is not: a reader may see a packet already
    // counted whose bytes are not yet added.
    std::atomic<guint64> ullPackets{0};
    std::atomic<guint64> ullBytes{0};
    std::atomic<guint64> ullTimeouts{0};
    std::atomic<guint64> ullReadFailures{0};
    std::atomic<guint64> ullConnections{0};
};

// The element's C++ state, kept apart from the GObject instance struct.
struct SrcState {
    // Held while the source is created, opened, closed or deleted, and by
    // the bit-rate query, which must not overlap those.
    std::mutex objLifeLock;
    // Replaced only under objLifeLock. The streaming thread reads through it without the lock,
    // which relies on the base class not running create() while start() or stop() runs.
    qwhost::Source objSource;
    // The source is open: its bit rate may be read.
    bool bOpen = false;
    // The port ID whose log route is registered, or 0 when there is none. It is kept apart from
    // the port-id property so that the ID registered is the one unregistered, even if the property
    // has changed since.
    uint32_t ulOpenPortID = 0;
    // Set by unlock() from another thread and polled by the loop in create(), hence atomic.
    std::atomic<bool> bFlushing{false};
    // The loss of the connection and the attempts used up, per open.
    QwLossWatch objLoss;
    // False from start() until caps are set, by negotiate() from the property or by create() from
    // the first packet. It keeps create() from replacing caps the user gave.
    bool bCapsDecided = false;
    // An owned reference. A start() that fails while setting up the pool leaves it here, so the
    // next start() and finalize() both check for it.
    GstBufferPool* pPool = nullptr;
    SrcCounters stCounters;
};

}  // namespace

struct _GstQwTcpSrc {
    // The parent instance has to come first: GObject casts treat a pointer to this struct as a
    // pointer to its parent.
    GstPushSrc parent;

    // Properties, under the object lock.
    GstQwTcpSrcMode eMode;
    gchar* pszHost;
    gint lPort;
    gint lLocalPort;
    gchar* pszPeerAddress;
    guint ulReconnectAfter;
    guint ulConnectAttempts;
    guint ulNatMode;
    gchar* pszNatCode;
    guint ulPortID;
    // An owned copy; null means that the first packet decides.
    GstCaps* pCaps;
    gchar* pszPluginPath;

    // GObject zero-fills this struct and runs no C++ constructors, so members that need them (the
    // mutex, the atomics, the source) live behind a pointer that init() creates and finalize()
    // deletes.
    SrcState* pState;
};

// Also defines gst_qw_tcp_src_parent_class, used below to chain up, and expects the functions
// gst_qw_tcp_src_init and gst_qw_tcp_src_class_init under exactly these names.
G_DEFINE_TYPE(GstQwTcpSrc, gst_qw_tcp_src, GST_TYPE_PUSH_SRC);
// Rank NONE keeps automatic element selection from picking this source; a pipeline has to name it.
GST_ELEMENT_REGISTER_DEFINE(qwtcpsrc, "qwtcpsrc", GST_RANK_NONE, GST_TYPE_QW_TCP_SRC);

// ANY, because the real caps are unknown until the property or the first packet settles them.
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Registers the enum type on first use. Threads that arrive together wait in g_once_init_enter
// until one of them has published a non-zero type, so the name is registered once. The value table
// must be static because GObject keeps a pointer to it.
GType gst_qw_tcp_src_mode_get_type(void) {
    static GType s_type = 0;
    static const GEnumValue s_values[] = {
        {GST_QW_TCP_SRC_MODE_CLIENT, "Connect to the sender at host:port", "client"},
        {GST_QW_TCP_SRC_MODE_SERVER, "Listen on port and accept one sender", "server"},
        {0, nullptr, nullptr},
    };
    if (g_once_init_enter(&s_type)) {
        GType t = g_enum_register_static("GstQwTcpSrcMode", s_values);
        g_once_init_leave(&s_type, t);
    }
    return s_type;
}

namespace {

// Shared by all elements of the process. The first element without a port ID gets 0x71C00000, the
// next 0x71C00001, and so on.
std::atomic<uint32_t> g_ulNextPortID{kFirstOwnPortID};

// Posts an element message with the totals so far. For example, if the first connection is lost
// after 500 packets, the lost message says connections=1, packets=500, and the first packet of the
// next connection gives connections=2, packets=501, since create() counts before it posts. The
// message takes over the structure, and the bus the message, so nothing is freed here.
void postConnectionMessage(GstQwTcpSrc* self, const char* pszName) {
    SrcCounters& stCounters = self->pState->stCounters;
    GstStructure* pstInfo =
        gst_structure_new(pszName, "connections", G_TYPE_UINT64, stCounters.ullConnections.load(),
                          "packets", G_TYPE_UINT64, stCounters.ullPackets.load(), nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), pstInfo));
}

// Undoes whatever part of start() has been done; stop(), finalize() and the failure paths of
// start() share it, and a second call finds nothing left to do. Callers must not hold objLifeLock,
// which is not recursive. It can wait for a bit-rate query in progress, and a query that comes
// later sees bOpen false.
void releaseSource(GstQwTcpSrc* self) {
    SrcState* pState = self->pState;
    std::lock_guard<std::mutex> objGuard(pState->objLifeLock);
    if (pState->objSource) {
        pState->objSource.close();
        pState->objSource.reset();
    }
    pState->bOpen = false;
    if (pState->ulOpenPortID != 0) {
        // Unregistered after the close, so that records logged while closing still have their
        // route.
        qwLogRouteUnregister(pState->ulOpenPortID);
        pState->ulOpenPortID = 0;
    }
}

}  // namespace

static void gst_qw_tcp_src_init(GstQwTcpSrc* self) {
    self->eMode = GST_QW_TCP_SRC_MODE_CLIENT;
    self->pszHost = g_strdup(kDefaultHost);
    self->lPort = kDefaultPort;
    self->lLocalPort = 0;
    self->pszPeerAddress = nullptr;
    self->ulReconnectAfter = 0;
    self->ulConnectAttempts = kDefaultConnectAttempts;
    self->ulNatMode = 0;
    self->pszNatCode = g_strdup("");
    self->ulPortID = 0;
    self->pCaps = nullptr;
    self->pszPluginPath = nullptr;
    self->pState = new SrcState();

    GstBaseSrc* pBase = GST_BASE_SRC(self);
    // As a live source the element produces data only in PLAYING, and a change to PAUSED reports
    // that there is no preroll.
    gst_base_src_set_live(pBase, TRUE);
    gst_base_src_set_format(pBase, GST_FORMAT_TIME);
    // The base class stamps each buffer with the running time at which it was produced; create()
    // sets no timestamps itself.
    gst_base_src_set_do_timestamp(pBase, TRUE);
    gst_base_src_set_blocksize(pBase, kDefaultBlocksize);
}

static void gst_qw_tcp_src_finalize(GObject* pObject) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pObject);
    // Has to come before the delete below, since it works on pState and locks the mutex inside it.
    releaseSource(self);
    if (self->pState->pPool != nullptr) {
        gst_object_unref(self->pState->pPool);
    }
    delete self->pState;
    g_free(self->pszHost);
    g_free(self->pszPeerAddress);
    g_free(self->pszNatCode);
    g_free(self->pszPluginPath);
    gst_caps_replace(&self->pCaps, nullptr);
    // Chained up last: the parent's finalize tears down the instance that the lines above still
    // use.
    G_OBJECT_CLASS(gst_qw_tcp_src_parent_class)->finalize(pObject);
}

// Only stores the value. Most settings reach the source through takeSettings() at the next
// start(), so a change while running does not touch the open connection. The object lock keeps a
// string from being freed while takeSettings() or a getter copies it. A string set to null stays
// null and is read as empty at start.
static void gst_qw_tcp_src_set_property(GObject* pObject, guint ulId, const GValue* pValue,
                                        GParamSpec* pSpec) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pObject);
    GST_OBJECT_LOCK(self);
    switch (ulId) {
        case PROP_MODE: self->eMode = (GstQwTcpSrcMode)g_value_get_enum(pValue); break;
        case PROP_HOST:
            g_free(self->pszHost);
            self->pszHost = g_value_dup_string(pValue);
            break;
        case PROP_PORT: self->lPort = g_value_get_int(pValue); break;
        case PROP_LOCAL_PORT: self->lLocalPort = g_value_get_int(pValue); break;
        case PROP_PEER_ADDRESS:
            g_free(self->pszPeerAddress);
            self->pszPeerAddress = g_value_dup_string(pValue);
            break;
        case PROP_RECONNECT_AFTER: self->ulReconnectAfter = g_value_get_uint(pValue); break;
        case PROP_CONNECT_ATTEMPTS: self->ulConnectAttempts = g_value_get_uint(pValue); break;
        case PROP_NAT_MODE: self->ulNatMode = g_value_get_uint(pValue); break;
        case PROP_NAT_CODE:
            g_free(self->pszNatCode);
            self->pszNatCode = g_value_dup_string(pValue);
            break;
        case PROP_PORT_ID: self->ulPortID = g_value_get_uint(pValue); break;
        case PROP_CAPS: {
            const GstCaps* pNew = gst_value_get_caps(pValue);
            // The value only lends its caps, so a copy is made. The copy starts with one
            // reference, gst_caps_replace adds the element's own, and the unref below drops the
            // first, leaving the element as the sole owner. Null clears the property.
            GstCaps* pCopy = pNew != nullptr ? gst_caps_copy(pNew) : nullptr;
            gst_caps_replace(&self->pCaps, pCopy);
            if (pCopy != nullptr) {
                gst_caps_unref(pCopy);
            }
            break;
        }
        case PROP_PLUGIN_PATH:
            g_free(self->pszPluginPath);
            self->pszPluginPath = g_value_dup_string(pValue);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(pObject, ulId, pSpec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static GstStructure* statsStructure(GstQwTcpSrc* self) {
    SrcCounters& c = self->pState->stCounters;
    return gst_structure_new("application/x-qwtcpsrc-stats", "packets", G_TYPE_UINT64,
                             c.ullPackets.load(), "bytes", G_TYPE_UINT64, c.ullBytes.load(),
                             "timeouts", G_TYPE_UINT64, c.ullTimeouts.load(), "read-failures",
                             G_TYPE_UINT64, c.ullReadFailures.load(), "connections", G_TYPE_UINT64,
                             c.ullConnections.load(), nullptr);
}

// Returns 0 when no source is open or the plug-in cannot give a rate. Holding the lock through the
// call keeps releaseSource() from deleting the source meanwhile.
static guint currentBitRate(GstQwTcpSrc* self) {
    SrcState* pState = self->pState;
    std::lock_guard<std::mutex> objGuard(pState->objLifeLock);
    uint32_t ulRate = 0;
    if (pState->bOpen && pState->objSource.bitRate(ulRate) != qwhost::Status::Ok) {
        ulRate = 0;
    }
    return ulRate;
}

static void gst_qw_tcp_src_get_property(GObject* pObject, guint ulId, GValue* pValue,
                                        GParamSpec* pSpec) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pObject);
    // The two computed properties are answered before the object lock is taken. The bit rate may
    // have to wait on objLifeLock while a source closes, and that must not block access to the
    // other properties, nor nest the two locks.
    if (ulId == PROP_BIT_RATE) {
        g_value_set_uint(pValue, currentBitRate(self));
        return;
    }
    if (ulId == PROP_STATS) {
        // Hands the new structure over to the value, which frees it.
        g_value_take_boxed(pValue, statsStructure(self));
        return;
    }
    GST_OBJECT_LOCK(self);
    switch (ulId) {
        case PROP_MODE: g_value_set_enum(pValue, self->eMode); break;
        case PROP_HOST: g_value_set_string(pValue, self->pszHost); break;
        case PROP_PORT: g_value_set_int(pValue, self->lPort); break;
        case PROP_LOCAL_PORT: g_value_set_int(pValue, self->lLocalPort); break;
        case PROP_PEER_ADDRESS: g_value_set_string(pValue, self->pszPeerAddress); break;
        case PROP_RECONNECT_AFTER: g_value_set_uint(pValue, self->ulReconnectAfter); break;
        case PROP_CONNECT_ATTEMPTS: g_value_set_uint(pValue, self->ulConnectAttempts); break;
        case PROP_NAT_MODE: g_value_set_uint(pValue, self->ulNatMode); break;
        case PROP_NAT_CODE: g_value_set_string(pValue, self->pszNatCode); break;
        case PROP_PORT_ID: g_value_set_uint(pValue, self->ulPortID); break;
        case PROP_CAPS: gst_value_set_caps(pValue, self->pCaps); break;
        case PROP_PLUGIN_PATH: g_value_set_string(pValue, self->pszPluginPath); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(pObject, ulId, pSpec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// The settings the source is opened with, copied under the object lock.
static QwOpenSettings takeSettings(GstQwTcpSrc* self) {
    QwOpenSettings st;
    GST_OBJECT_LOCK(self);
    // The chosen ID is written back, so the port-id property shows it after start() and later
    // starts of this element keep it instead of drawing a new one.
    if (self->ulPortID == 0) {
        self->ulPortID = g_ulNextPortID.fetch_add(1);
    }
    st.eMode = self->eMode;
    st.strHost = self->pszHost != nullptr ? self->pszHost : "";
    // The property's range of 0 to 65535 makes the narrowing lossless.
    st.usPort = (uint16_t)self->lPort;
    st.usLocalPort = (uint16_t)self->lLocalPort;
    st.strPeer = self->pszPeerAddress != nullptr ? self->pszPeerAddress : "";
    st.ulReconnectAfter = self->ulReconnectAfter;
    st.ulConnectAttempts = self->ulConnectAttempts;
    st.ulNatMode = self->ulNatMode;
    st.strNatCode = self->pszNatCode != nullptr ? self->pszNatCode : "";
    st.ulPortID = self->ulPortID;
    st.strPluginPath = self->pszPluginPath != nullptr ? self->pszPluginPath : "";
    GST_OBJECT_UNLOCK(self);
    return st;
}

// Runs from the steps that need no undoing to those that do: settings, plug-in and host names come
// first and simply return on failure; once the log route is registered, each failure goes through
// releaseSource(). Errors are posted with objLifeLock free, because a message handler may read
// bit-rate at once, and that takes the same lock.
static gboolean gst_qw_tcp_src_start(GstBaseSrc* pBase) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pBase);
    SrcState* pState = self->pState;
    qwLogRouteInstall(GST_CAT_DEFAULT);
    const QwOpenSettings st = takeSettings(self);

    std::string strError;
    // An empty path, set or unset, selects the default plug-in.
    const std::string strPlugin = st.strPluginPath.empty() ? qwDefaultPluginPath() : st.strPluginPath;
    const qwhost::PluginLibrary* pLibrary = qwSharedPlugin(strPlugin, &strError);
    if (pLibrary == nullptr) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Could not load the TCP source plug-in"),
                          ("%s", strError.c_str()));
        return FALSE;
    }
    const bool bServer = st.eMode == GST_QW_TCP_SRC_MODE_SERVER;
    qwhost::SourceSettings stSettings;
    const QwSettingsFault eFault = qwPluginSettings(st, stSettings);
    if (eFault == QwSettingsFault::Host) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Could not resolve host \"%s\"", st.strHost.c_str()),
                          ("host is neither an IPv4 address nor a name with an IPv4 address"));
        return FALSE;
    }
    if (eFault == QwSettingsFault::PeerAddress) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Could not resolve peer-address \"%s\"", st.strPeer.c_str()),
                          ("peer-address is neither an IPv4 address nor a name with one"));
        return FALSE;
    }

    {
        std::lock_guard<std::mutex> objGuard(pState->objLifeLock);
        pState->bFlushing = false;
        pState->objLoss.start(st.ulReconnectAfter, st.ulConnectAttempts);
        pState->bCapsDecided = false;
        // The counts are cleared here and not in stop(), so the stats of a finished run stay
        // readable until the next start.
        pState->stCounters.ullPackets = 0;
        pState->stCounters.ullBytes = 0;
        pState->stCounters.ullTimeouts = 0;
        pState->stCounters.ullReadFailures = 0;
        pState->stCounters.ullConnections = 0;
        // Registered before the source exists, so that records from creating and opening it are
        // already routed to this element and can be quoted in an error.
        qwLogRouteRegister(st.ulPortID, GST_ELEMENT(self), pState->objLoss.reconnectFlag());
        pState->ulOpenPortID = st.ulPortID;
        pState->objSource = pLibrary->createSource(st.ulPortID, "qwtcpsrc");
    }
    // From here to the end of open() the source is used without the lock. Meanwhile bOpen is still
    // false, so a bit-rate query returns 0 without touching the source or waiting for the open.
    qwhost::Source& objSource = pState->objSource;
    if (!objSource) {
        releaseSource(self);
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Could not create a source"),
                          ("createSourceFilter(%u) returned null", st.ulPortID));
        return FALSE;
    }
    qwhost::Status eResult = objSource.configure(stSettings);
    // A failed configure skips the open and keeps its own status for the error below.
    if (eResult == qwhost::Status::Ok) {
        eResult = objSource.open();
    }
    const uint32_t ulResult = qwhost::code(eResult);
    if (ulResult != ERR_OK) {
        // The logged reasons are fetched first, while the port ID is still registered;
        // releaseSource() drops the route.
        std::string strReason = qwLogRouteTakeProblems(st.ulPortID);
        releaseSource(self);
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("Could not open the TCP source (%s port %u)", bServer ? "listening on" : "for",
                           (unsigned)st.usPort),
                          ("openDestSource returned %u: %s", ulResult,
                           strReason.empty() ? "no reason logged" : strReason.c_str()));
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> objGuard(pState->objLifeLock);
        // Set only after a successful open: from now on currentBitRate() may call into the source.
        pState->bOpen = true;
    }

    guint ulBlocksize = gst_base_src_get_blocksize(pBase);
    // A blocksize of 0 would give buffers with no room for a packet.
    if (ulBlocksize == 0) {
        ulBlocksize = kDefaultBlocksize;
    }
    if (pState->pPool != nullptr) {
        gst_object_unref(pState->pPool);
    }
    pState->pPool = gst_buffer_pool_new();
    GstStructure* pstConfig = gst_buffer_pool_get_config(pState->pPool);
    // Two buffers are allocated up front and 0 means no upper limit, so a downstream element that
    // holds on to many buffers makes the pool grow instead of blocking create().
    gst_buffer_pool_config_set_params(pstConfig, nullptr, ulBlocksize, 2, 0);
    // set_config takes over the config structure whether it succeeds or not, so it is not freed
    // here. The pool must be active before create() can acquire from it.
    if (!gst_buffer_pool_set_config(pState->pPool, pstConfig) ||
        !gst_buffer_pool_set_active(pState->pPool, TRUE)) {
        releaseSource(self);
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Could not set up the buffer pool"),
                          ("%u-byte buffers", ulBlocksize));
        return FALSE;
    }
    GST_DEBUG_OBJECT(self, "opened port ID %u in the %s role with %s", st.ulPortID,
                     bServer ? "server" : "client", strPlugin.c_str());
    return TRUE;
}

// The base class has stopped the streaming thread by now, so create() no longer uses the source or
// the pool. Buffers still held downstream keep their own reference to the pool and stay valid
// after the unref.
static gboolean gst_qw_tcp_src_stop(GstBaseSrc* pBase) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pBase);
    releaseSource(self);
    if (self->pState->pPool != nullptr) {
        gst_buffer_pool_set_active(self->pState->pPool, FALSE);
        gst_object_unref(self->pState->pPool);
        self->pState->pPool = nullptr;
    }
    return TRUE;
}

// Called from another thread to get create() to return. It does not interrupt a read in progress:
// the flag is seen when that read, or the pause after a quick failure, is over.
static gboolean gst_qw_tcp_src_unlock(GstBaseSrc* pBase) {
    GST_QW_TCP_SRC(pBase)->pState->bFlushing = true;
    return TRUE;
}

static gboolean gst_qw_tcp_src_unlock_stop(GstBaseSrc* pBase) {
    GST_QW_TCP_SRC(pBase)->pState->bFlushing = false;
    return TRUE;
}

// Caps come from the caps property, or from the first packet.
static gboolean gst_qw_tcp_src_negotiate(GstBaseSrc* pBase) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pBase);
    GstCaps* pCaps = nullptr;
    GST_OBJECT_LOCK(self);
    if (self->pCaps != nullptr) {
        // Takes a reference under the lock and uses it outside, because setting the caps sends an
        // event downstream, which must not happen with the object lock held.
        pCaps = gst_caps_ref(self->pCaps);
    }
    GST_OBJECT_UNLOCK(self);
    if (pCaps == nullptr) {
        // Success without caps lets streaming start; create() then sets them before the first
        // buffer leaves.
        return TRUE;
    }
    gboolean bOk = gst_base_src_set_caps(pBase, pCaps);
    gst_caps_unref(pCaps);
    if (bOk) {
        self->pState->bCapsDecided = true;
    }
    return bOk;
}

// The latency answer is live, minimum 0 and no maximum, so the source adds nothing to the latency
// sinks wait for. Other queries go to the base class.
static gboolean gst_qw_tcp_src_query(GstBaseSrc* pBase, GstQuery* pQuery) {
    if (GST_QUERY_TYPE(pQuery) == GST_QUERY_LATENCY) {
        // Packets go out as they arrive: no latency of the element's own.
        gst_query_set_latency(pQuery, TRUE, 0, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_qw_tcp_src_parent_class)->query(pBase, pQuery);
}

// The connection that delivered packets is lost (see QwLossWatch): the end
// of the stream without reconnect; with it, a message, and the stream goes
// on with the next connection's packets.
static bool connectionLost(GstQwTcpSrc* self) {
    // False means that reconnecting is not wanted, and create() turns it into EOS. On true,
    // create() goes on to handle the same read result.
    if (!self->pState->objLoss.takeLoss(self->pState->objSource)) {
        GST_INFO_OBJECT(self, "the sender closed the connection: end of stream");
        return false;
    }
    GST_INFO_OBJECT(self, "connection lost, reconnecting");
    postConnectionMessage(self, "qwtcpsrc-connection-lost");
    return true;
}

// Reads until one packet, a flush, the end of the stream or an error settles the outcome. Timeouts
// and tolerated failures stay in the loop and reuse the same mapped buffer. Every way out of the
// loop passes the common tail, which unmaps the buffer and then either returns it to the pool or
// completes it for downstream.
static GstFlowReturn gst_qw_tcp_src_create(GstPushSrc* pPush, GstBuffer** ppOut) {
    GstQwTcpSrc* self = GST_QW_TCP_SRC(pPush);
    GstBaseSrc* pBase = GST_BASE_SRC(pPush);
    SrcState* pState = self->pState;
    SrcCounters& stCounters = pState->stCounters;
    if (!pState->objSource || pState->pPool == nullptr) {
        return GST_FLOW_FLUSHING;
    }
    QwLossWatch& objLoss = pState->objLoss;
    const uint32_t ulPortID = pState->ulOpenPortID;

    GstBuffer* pBuffer = nullptr;
    GstFlowReturn eFlow = gst_buffer_pool_acquire_buffer(pState->pPool, &pBuffer, nullptr);
    if (eFlow != GST_FLOW_OK) {
        return eFlow;
    }
    GstMapInfo stMap;
    if (!gst_buffer_map(pBuffer, &stMap, GST_MAP_WRITE)) {
        gst_buffer_unref(pBuffer);
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Could not map an output buffer"), (nullptr));
        return GST_FLOW_ERROR;
    }

    uint32_t ulLen = 0;
    for (;;) {
        // Checked before each read, so a flush also ends a long run of timeouts or connection
        // attempts that deliver nothing.
        if (pState->bFlushing.load()) {
            eFlow = GST_FLOW_FLUSHING;
            break;
        }
        CMediaPacket objPacket(stMap.data, (uint32_t)stMap.size);
        // The monotonic clock keeps a change of the system time from distorting the measured
        // duration.
        const gint64 llCallStart = g_get_monotonic_time();
        const uint32_t ulResult = qwhost::code(pState->objSource.read(objPacket));
        // The loss check comes before the result is sorted out, because the same result can both
        // reveal a loss and count as a failure or timeout below. Without reconnecting, the stream
        // ends here and the result is not counted.
        if (objLoss.lossFound(ulResult) && !connectionLost(self)) {
            eFlow = GST_FLOW_EOS;
            break;
        }
        if (ulResult == ERR_OK) {
            ulLen = objPacket.getDataLen();
            objLoss.readAnswered();
            break;
        }
        if (ulResult == ERR_TIMEOUT) {
            stCounters.ullTimeouts.fetch_add(1, std::memory_order_relaxed);
            // A timeout is reported to the loss watch as an answer, just like a packet, and not as
            // a failed read.
            objLoss.readAnswered();
            continue;
        }
        if (ulResult == ERR_READ_FAIL) {
            stCounters.ullReadFailures.fetch_add(1, std::memory_order_relaxed);
            // A failure that returns at once (a connect attempt waits or
            // sleeps first) is not retried at once: the loop would spin.
            if (g_get_monotonic_time() - llCallStart < kQuickFailureUs) {
                // For example, a failure after 200 us sleeps another 15000 us before the next
                // read, while one that took 20000 us is retried without a pause.
                g_usleep(kQuickFailureUs);
            }
            // True once the allowed attempts are used up; until then the failure is only counted
            // and the read repeated.
            if (objLoss.readFailed()) {
                const guint ulAttempts = objLoss.connectAttempts();
                std::string strReason = qwLogRouteTakeProblems(ulPortID);
                GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not connect: the connection attempts are used up"),
                                  ("%u attempts allowed (connect-attempts); readDataPacket returns %u: %s",
                                   ulAttempts, ulResult,
                                   strReason.empty() ? "no reason logged" : strReason.c_str()));
                eFlow = GST_FLOW_ERROR;
                break;
            }
            continue;
        }
        // Any other result is treated as permanent: no retry, and the logged reasons go into the
        // error.
        std::string strReason = qwLogRouteTakeProblems(ulPortID);
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read from the TCP source"),
                          ("readDataPacket returned %u: %s", ulResult,
                           strReason.empty() ? "no reason logged" : strReason.c_str()));
        eFlow = GST_FLOW_ERROR;
        break;
    }

    // Done while the buffer is still mapped, since the packet's bytes are inspected, and before it
    // is returned, so that the caps event goes downstream ahead of the first buffer.
    if (eFlow == GST_FLOW_OK && !pState->bCapsDecided) {
        GstCaps* pCaps = qwCapsForFirstPacket(GST_BASE_SRC_PAD(pBase), stMap.data, ulLen);
        GST_INFO_OBJECT(self, "caps from the first packet: %" GST_PTR_FORMAT, pCaps);
        gst_base_src_set_caps(pBase, pCaps);
        gst_caps_unref(pCaps);
        pState->bCapsDecided = true;
    }
    gst_buffer_unmap(pBuffer, &stMap);
    if (eFlow != GST_FLOW_OK) {
        // The unused buffer goes back to the pool, after the unmap above.
        gst_buffer_unref(pBuffer);
        return eFlow;
    }
    // Cuts the buffer from the full blocksize to the packet: a 1400-byte packet in a 65536-byte
    // buffer goes out as 1400 bytes. The pool restores the full size when the buffer comes back.
    gst_buffer_set_size(pBuffer, ulLen);
    stCounters.ullPackets.fetch_add(1, std::memory_order_relaxed);
    stCounters.ullBytes.fetch_add(ulLen, std::memory_order_relaxed);
    // True for the first packet of a connection, the very first one included, so the stream's
    // first buffer is also marked DISCONT and posts a message.
    if (objLoss.packetArrived(pState->objSource)) {
        // A new connection: what follows does not continue what came before
        // (a restarted sender may even repeat its sequence numbers).
        GST_BUFFER_FLAG_SET(pBuffer, GST_BUFFER_FLAG_DISCONT);
        qwLogRouteTakeProblems(ulPortID);  // those of connecting are over
        stCounters.ullConnections.fetch_add(1, std::memory_order_relaxed);
        GST_INFO_OBJECT(self, "first packet of connection %" G_GUINT64_FORMAT,
                        stCounters.ullConnections.load());
        postConnectionMessage(self, "qwtcpsrc-connection-new");
    }
    *ppOut = pBuffer;
    return GST_FLOW_OK;
}

static void gst_qw_tcp_src_class_init(GstQwTcpSrcClass* pClass) {
    GObjectClass* pObjectClass = G_OBJECT_CLASS(pClass);
    GstElementClass* pElementClass = GST_ELEMENT_CLASS(pClass);
    GstBaseSrcClass* pBaseClass = GST_BASE_SRC_CLASS(pClass);
    GstPushSrcClass* pPushClass = GST_PUSH_SRC_CLASS(pClass);

    // Initialised here because class_init runs once, before any instance exists that could log to
    // the category.
    GST_DEBUG_CATEGORY_INIT(qw_tcp_src_debug, "qwtcpsrc", 0,
                            "qwtcpsrc element and the records of its TCP source plug-in");

    pObjectClass->set_property = gst_qw_tcp_src_set_property;
    pObjectClass->get_property = gst_qw_tcp_src_get_property;
    pObjectClass->finalize = gst_qw_tcp_src_finalize;

    // The strings are literals, so GObject need not copy them. MUTABLE_READY documents that a
    // change takes effect only when made in READY or below.
    const GParamFlags eRw =
        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    // Without the writable flag GObject itself rejects attempts to set these, so set_property has
    // no cases for them.
    const GParamFlags eRo = (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        pObjectClass, PROP_MODE,
        g_param_spec_enum("mode", "Mode",
                          "client: connect to the sender at host:port; server: listen on port and "
                          "accept one sender",
                          GST_TYPE_QW_TCP_SRC_MODE, GST_QW_TCP_SRC_MODE_CLIENT, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_HOST,
        g_param_spec_string("host", "Host",
                            "client: the sender's IPv4 address or name; server: not used: the "
                            "plug-in listens on every local address (0.0.0.0), and peer-address "
                            "limits who is accepted",
                            kDefaultHost, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_PORT,
        g_param_spec_int("port", "Port",
                         "client: the sender's TCP port; server: the local TCP port to listen on", 0,
                         65535, kDefaultPort, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_LOCAL_PORT,
        g_param_spec_int("local-port", "Local port",
                         "client: the local TCP port to connect from (0: any)", 0, 65535, 0, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_PEER_ADDRESS,
        g_param_spec_string("peer-address", "Peer address",
                            "server: the only remote IPv4 address (or name) accepted; a sender "
                            "from another address is closed at once and the next one awaited "
                            "(unset: any)",
                            nullptr,
                            eRw));
    g_object_class_install_property(
        pObjectClass, PROP_RECONNECT_AFTER,
        g_param_spec_uint("reconnect-after", "Reconnect after",
                          "Reconnect after more than this many failed receives in a row (the "
                          "sender closed or reset the connection) and go on with the next "
                          "connection, posting qwtcpsrc-connection-lost and -new messages; 0: never, "
                          "the stream ends with EOS when the sender closes",
                          0, G_MAXUINT, 0, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_CONNECT_ATTEMPTS,
        g_param_spec_uint("connect-attempts", "Connect attempts",
                          "Connect (client) or accept (server) attempts allowed from start to stop, "
                          "reconnections included; when used up the element posts an error (0: no "
                          "limit)",
                          0, G_MAXUINT, kDefaultConnectAttempts, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_NAT_MODE,
        g_param_spec_uint("nat-mode", "NAT mode",
                          "1: send a NAT probe with nat-code to the peer each time a connection "
                          "comes up; 0 (or any other value): none",
                          0, G_MAXUINT, 0, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_NAT_CODE,
        g_param_spec_string("nat-code", "NAT code",
                            "The code carried by the NAT probe (its first 16 bytes)", "", eRw));
    g_object_class_install_property(
        pObjectClass, PROP_PORT_ID,
        g_param_spec_uint("port-id", "Port ID",
                          "The plug-in's port ID of this element's source, shown in its log "
                          "records (0: a unique one chosen at start). Two elements with one port ID "
                          "would share one source",
                          0, G_MAXUINT, 0, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_CAPS,
        g_param_spec_boxed("caps", "Caps",
                           "The caps of the output (unset: the first packet decides: RTP version 2 "
                           "gives application/x-rtp with its payload type (a static one with its "
                           "clock rate), completed by downstream's caps; a program-stream pack "
                           "header, system header or stream map gives video/mpeg, mpegversion=2, "
                           "systemstream=true)",
                           GST_TYPE_CAPS, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_PLUGIN_PATH,
        g_param_spec_string("plugin-path", "Plug-in path",
                            "The TCP source plug-in to load (unset: the one installed beside this "
                            "element, else the one of its build tree)",
                            nullptr, eRw));
    g_object_class_install_property(
        pObjectClass, PROP_BIT_RATE,
        g_param_spec_uint("bit-rate", "Bit rate",
                          "Receive bit rate in bits per second, of all stream bytes (framing "
                          "included), recomputed about once a second",
                          0, G_MAXUINT, 0, eRo));
    g_object_class_install_property(
        pObjectClass, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics",
                           "application/x-qwtcpsrc-stats: packets, bytes, timeouts (reads that "
                           "found nothing yet), read-failures, connections (each counted at its "
                           "first packet), all guint64, since start",
                           GST_TYPE_STRUCTURE, eRo));

    gst_element_class_add_static_pad_template(pElementClass, &src_template);
    gst_element_class_set_static_metadata(
        pElementClass, "TCP media stream source", "Source/Network",
        "Receives one media stream over TCP ('$'-interleaved, RFC 4571 RTP or MPEG program "
        "stream), resynchronising after corrupt data and reconnecting within limits",
        QW_GST_MAINTAINER);
    gst_type_mark_as_plugin_api(GST_TYPE_QW_TCP_SRC_MODE, (GstPluginAPIFlags)0);

    // The base class calls start() first, then negotiate() and create() from the streaming thread.
    // It calls unlock() to get create() out, unlock_stop() before streaming resumes, and stop() at
    // the end.
    pBaseClass->start = gst_qw_tcp_src_start;
    pBaseClass->stop = gst_qw_tcp_src_stop;
    pBaseClass->unlock = gst_qw_tcp_src_unlock;
    pBaseClass->unlock_stop = gst_qw_tcp_src_unlock_stop;
    pBaseClass->negotiate = gst_qw_tcp_src_negotiate;
    pBaseClass->query = gst_qw_tcp_src_query;
    pPushClass->create = gst_qw_tcp_src_create;
}

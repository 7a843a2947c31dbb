/* A small RTSP server for the tests: serves a 1 kHz tone at /tone (or another mount path) on
 * 127.0.0.1, optionally behind Basic or Digest authentication and with a short session
 * time-out, and prints the port it bound and every request it gets (method, path as the
 * request URI wrote it, query, Range header) on stdout, one line each, so a test can follow the
 * exchange.
 *
 *   rtsp_tone_server [--auth basic|digest --user U --password P] [--timeout S]
 *                    [--codec pcmu|pcma|l16] [--mount PATH] [--packets default|jumbo]
 *                    [--port N]
 *
 * PCMU packets are 20 ms unless --packets says otherwise: "default" leaves source and
 * payloader as GStreamer makes them (1024-sample buffers, no packet time: 128 ms packets),
 * "jumbo" sends 2400-byte packets (300 ms, more than an Ethernet datagram holds).
 */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void report(const char* what, GstRTSPContext* ctx) {
  const gchar* range = NULL;
  if (ctx->request) {
    gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_RANGE, (gchar**)&range, 0);
  }
  const char* query = ctx->uri && ctx->uri->query ? ctx->uri->query : NULL;
  printf("REQ %s %s%s%s%s%s\n", what, ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "-",
         query ? " QUERY " : "", query ? query : "", range ? " RANGE " : "", range ? range : "");
  fflush(stdout);
}

#define HOOK(name, label)                                                                          \
  static void on_##name(GstRTSPClient* c, GstRTSPContext* ctx, gpointer d) {                       \
    (void)c;                                                                                       \
    (void)d;                                                                                       \
    report(label, ctx);                                                                            \
  }
HOOK(options, "OPTIONS")
HOOK(describe, "DESCRIBE")
HOOK(setup, "SETUP")
HOOK(play, "PLAY")
HOOK(teardown, "TEARDOWN")

static int session_timeout = 0;

static void on_new_session(GstRTSPClient* c, GstRTSPSession* session, gpointer d) {
  (void)c;
  (void)d;
  if (session_timeout > 0) {
    gst_rtsp_session_set_timeout(session, (guint)session_timeout);
  }
}

/* Drops expired sessions every second and says how many went. */
static gboolean cleanup(gpointer data) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(GST_RTSP_SERVER(data));
  const guint removed = gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  if (removed > 0) {
    printf("EXPIRED %u\n", removed);
    fflush(stdout);
  }
  return TRUE;
}

static void on_client(GstRTSPServer* server, GstRTSPClient* client, gpointer data) {
  (void)server;
  (void)data;
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), NULL);
  g_signal_connect(client, "options-request", G_CALLBACK(on_options), NULL);
  g_signal_connect(client, "describe-request", G_CALLBACK(on_describe), NULL);
  g_signal_connect(client, "setup-request", G_CALLBACK(on_setup), NULL);
  g_signal_connect(client, "play-request", G_CALLBACK(on_play), NULL);
  g_signal_connect(client, "teardown-request", G_CALLBACK(on_teardown), NULL);
  printf("CONNECTED\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  const char* auth = NULL;
  const char* user = "user";
  const char* password = "secret";
  const char* codec = "pcmu";
  const char* mount = "/tone";
  const char* packets = "20ms";
  const char* port = "0";
  int timeout = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--auth")) {
      auth = argv[i + 1];
    } else if (!strcmp(argv[i], "--user")) {
      user = argv[i + 1];
    } else if (!strcmp(argv[i], "--password")) {
      password = argv[i + 1];
    } else if (!strcmp(argv[i], "--timeout")) {
      timeout = atoi(argv[i + 1]);
    } else if (!strcmp(argv[i], "--codec")) {
      codec = argv[i + 1];
    } else if (!strcmp(argv[i], "--mount")) {
      mount = argv[i + 1];
    } else if (!strcmp(argv[i], "--packets")) {
      packets = argv[i + 1];
    } else if (!strcmp(argv[i], "--port")) {
      port = argv[i + 1];
    }
  }
  gst_init(&argc, &argv);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, port);

  const char* tail;
  const char* buffer = "samplesperbuffer=160";
  if (!strcmp(packets, "default")) {
    buffer = "";
    tail = "mulawenc ! rtppcmupay name=pay0 pt=0";
  } else if (!strcmp(packets, "jumbo")) {
    buffer = "samplesperbuffer=2400";
    tail = "mulawenc ! rtppcmupay name=pay0 pt=0 mtu=4000";
  } else if (!strcmp(codec, "pcma")) {
    tail = "alawenc ! rtppcmapay name=pay0 pt=8 max-ptime=20000000";
  } else if (!strcmp(codec, "l16")) {
    tail = "rtpL16pay name=pay0 pt=96";
  } else {
    tail = "mulawenc ! rtppcmupay name=pay0 pt=0 max-ptime=20000000";
  }
  gchar* launch = g_strdup_printf(
      "( audiotestsrc is-live=true freq=1000 volume=0.5 %s ! audioconvert ! audioresample ! "
      "audio/x-raw,rate=8000,channels=1 ! %s )",
      buffer, tail);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_free(launch);

  if (auth) {
    GstRTSPAuth* a = gst_rtsp_auth_new();
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", NULL);
    if (!strcmp(auth, "digest")) {
      gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_DIGEST);
      gst_rtsp_auth_add_digest(a, user, password, token);
    } else {
      gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_BASIC);
      gchar* basic = gst_rtsp_auth_make_basic(user, password);
      gst_rtsp_auth_add_basic(a, basic, token);
      g_free(basic);
    }
    gst_rtsp_token_unref(token);
    gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, NULL);
    gst_rtsp_server_set_auth(server, a);
    g_object_unref(a);
  }
  session_timeout = timeout;
  g_timeout_add_seconds(1, cleanup, server);

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, mount, factory);
  g_object_unref(mounts);
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client), NULL);

  if (gst_rtsp_server_attach(server, NULL) == 0) {
    fprintf(stderr, "cannot attach\n");
    return 1;
  }
  printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}

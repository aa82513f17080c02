#!/usr/bin/python3
# The reference server of RtspFanOutBench: gst-rtsp-server serving one H.264 elementary stream
# (Annex B, read from a file) as a live, shared stream at rtsp://127.0.0.1:<port>/live, RTP
# over UDP only. The file's access units are pushed in real time at the given frame rate, in a
# loop, so every player receives the same packets of one pipeline.
#
#   rtsp_fanout_gst_server.py FILE PORT [FPS] [MTU]
#
# Needs the Debian packages python3-gi, gir1.2-gst-rtsp-server-1.0, gstreamer1.0-rtsp and
# gstreamer1.0-plugins-good (rtph264pay). Prints "ready" once the server listens.

import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def access_units(data):
    """The stream cut into access units (each with its parameter sets and start codes)."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    current = bytearray()
    for n, at in enumerate(starts):
        begin = at - 1 if at > 0 and data[at - 1] == 0 else at
        end = starts[n + 1] if n + 1 < len(starts) else len(data)
        if n + 1 < len(starts) and data[end - 1] == 0:
            end -= 1
        current += b"\x00\x00\x00\x01" + data[at + 3:end]
        if data[at + 3] & 0x1F in (1, 5):
            units.append(bytes(current))
            current = bytearray()
    return units


class Feeder:
    """Pushes the access units into the shared media's appsrc in real time."""

    def __init__(self, units, fps):
        self.units = units
        self.period = 1.0 / fps
        self.source = None
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def attach(self, source):
        with self.lock:
            self.source = source

    def run(self):
        n = 0
        start = time.monotonic()
        while True:
            start += self.period
            delay = start - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            with self.lock:
                source = self.source
            if source is None:
                continue
            unit = self.units[n % len(self.units)]
            n += 1
            buffer = Gst.Buffer.new_wrapped(unit)
            buffer.duration = int(self.period * Gst.SECOND)
            source.emit("push-buffer", buffer)


def main():
    if len(sys.argv) < 3:
        print("usage: rtsp_fanout_gst_server.py FILE PORT [FPS] [MTU]", file=sys.stderr)
        return 2
    path, port = sys.argv[1], sys.argv[2]
    fps = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    mtu = int(sys.argv[4]) if len(sys.argv) > 4 else 1400
    with open(path, "rb") as f:
        units = access_units(f.read())
    if not units:
        print("no access units in " + path, file=sys.stderr)
        return 1

    Gst.init(None)
    feeder = Feeder(units, fps)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    # All players connect at once; the default listen backlog (5) would refuse some of them.
    server.set_backlog(4096)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! rtph264pay name=pay0 pt=96 config-interval=0 mtu=%d )" % mtu
    )
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)

    def configure(_factory, media):
        feeder.attach(media.get_element().get_by_name("src"))

    factory.connect("media-configure", configure)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("cannot listen on port " + port, file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

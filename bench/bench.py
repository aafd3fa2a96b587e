#!/usr/bin/env python3
"""Benchmarks of the installer against the tools a user would otherwise reach for, each pair measured in the
same run, interleaved. Called by ./scripts/bench, which builds the Release tree first.

  bench.py --build BUILD_DIR --work WORK_DIR --report docs/performance.md [--quick] [--runs N] [--only NAMES]
"""

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inputs  # noqa: E402
import report  # noqa: E402
from measure import Measured, measure_together  # noqa: E402
from handoff import timeline  # noqa: E402
from wire import update_wire  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

FULL = {"bundle_mb": 400, "bundle_files": 6000, "large_file": 2 * 1024 ** 3, "small_file": 100 * 1000 ** 2,
        "zip_entries": 100000, "zip_links": 1000, "growth_mb": [100, 400, 1600], "runs": 5, "slow_runs": 3,
        "release_large_gib": [1, 2]}
QUICK = {"bundle_mb": 40, "bundle_files": 600, "large_file": 256 * 1024 ** 2, "small_file": 32 * 1000 ** 2,
         "zip_entries": 10000, "zip_links": 100, "growth_mb": [20, 40, 80], "runs": 3, "slow_runs": 2,
         "release_large_gib": [1, 2]}

def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Tools:
    """Programs of the Release build and its test build settings."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        stage = os.path.join(self.build, "stage", "bin")
        self.bench = os.path.join(stage, "zolta-bench")
        self.codesign = os.path.join(stage, "zolta-codesign")
        self.release = os.path.join(stage, "zolta-release")
        # Any compiled program serves as the client's main executable; the sample client when it is built.
        self.sample_client = os.path.join(stage, "zolta-sample-client")
        if not os.path.exists(self.sample_client):
            self.sample_client = "/usr/bin/true"
        self.test_server = os.path.join(stage, "zolta-test-server")
        self.installer = os.path.join(stage, "zolta-installer")
        cache = open(os.path.join(self.build, "CMakeCache.txt")).read()
        self.identifier = re.search(r"^ZOLTA_IDENTIFIER:STRING=(.*)$", cache, re.M).group(1)
        self.ca_bundle = re.search(r"^ZOLTA_CA_BUNDLE:FILEPATH=(.*)$", cache, re.M).group(1)
        self.infozip_listing = os.path.join(HERE, "infozip-listing")

    def pki(self, name):
        return os.path.join(self.build, "test-pki", name)


def sha256_of(path):
    out = subprocess.run(["openssl", "dgst", "-sha256", "-r", path], check=True, capture_output=True, text=True)
    return out.stdout.split()[0]


def fresh_folder(path):
    def setup():
        remove(path)
        os.makedirs(path)
    return setup


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def then_sync(setup):
    """Writes of earlier runs reach the disk before the next run starts, so no run pays for another's."""
    def run():
        setup()
        os.sync()
    return run


def evict(root):
    """Drops the files below `root` from the page cache (they must be on the disk: sync first), so that a run
    reads them as it would read an application installed long ago."""
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def size_is(path, size):
    return lambda: None if os.path.getsize(path) == size else f"{path} has {os.path.getsize(path)} bytes"


def exists(path):
    return lambda: None if os.path.lexists(path) else f"{path} was not made"


# The release pairs from Debian's archive that the update is measured on: a security point release of a large
# binary package, whose largest file changes in a few places; a browser's major release (two versions in Debian
# 12's archive), where most of the bytes change; and a point release of a database server that rebuilds nearly
# every one of its 1,106 files, where one request per file would cost more than the bytes save. The last is
# also fetched file by file over HTTP/2 (PER_FILE_PAIR).
DEBIAN_PAIRS = (("libreoffice-core", "4:7.4.7-1+deb12u13", "4:7.4.7-1+deb12u14"),
                ("firefox-esr", "140.12.0esr-1~deb12u1", "153.9.0esr-1~deb12u1"),
                ("postgresql-15", "15.18-0+deb12u1", "15.20-0+deb12u1"))
PER_FILE_PAIR = "postgresql-15"
RELEASE_CORES_PAIR = "firefox-esr"  # its libxul (180 MB) is both compressed and patched

# The vendor releases of the update pairs are kept in folders with this suffix: releases made before
# zolta-release published a pack per earlier release sit in folders without it, and are not reused.
RELEASE_GENERATION = "packs"

# The probation measured: a new version of a bundle this large asks for this many seconds, and the installer's
# exit status when it has put the previous version back.
PROBATION_BUNDLE_MB = 40
PROBATION_SECONDS = 30
ROLLED_BACK_STATUS = 20

# The round trip that a distant server adds to every request of an update, on both sides.
UPDATE_DELAY_MS = 50


def installed_installer(tools, folder, release, files_url, fetch):
    """The installer as it is installed, bin/ beside share/zolta-installer/payload.json: the release's manifest
    with its files at `files_url`. `fetch`: "tree" (by what changed, with the packs), "files" (by what changed,
    the tree key without its packs, as an installer that does not know them reads it) or "image" (the manifest
    without its tree key). Made in a folder of `folder` named after `fetch` and the URL."""
    prefix = os.path.join(folder, f"{fetch}-{hashlib.sha256(files_url.encode()).hexdigest()[:12]}")
    remove(prefix)
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "share", "zolta-installer"))
    shutil.copy2(tools.installer, os.path.join(prefix, "bin"))
    text = open(os.path.join(release, "payload.json")).read()
    manifest = json.loads(text.replace("https://localhost/downloads/files", files_url))
    if fetch == "image":
        manifest.pop("tree2", None)
    elif fetch == "files":
        manifest["tree2"].pop("packs", None)
    with open(os.path.join(prefix, "share", "zolta-installer", "payload.json"), "w") as f:
        json.dump(manifest, f)
    return os.path.join(prefix, "bin", "zolta-installer")


class TestServer:
    """`rate`: bytes per second for all answers together; `log`: where the request log goes when it stops;
    `delay_ms`: how long every answer is held back, like a distant server's round trip."""

    def __init__(self, tools, root, work, rate=None, log=None, delay_ms=None):
        port_file = os.path.join(work, "server.port")
        remove(port_file)
        extra = ((["--rate", str(rate)] if rate else []) + (["--log", log] if log else [])
                 + (["--delay-ms", str(delay_ms)] if delay_ms else []))
        self.process = subprocess.Popen([tools.test_server, "--root", root, "--cert", tools.pki("tls-server.pem"),
                                         "--key", tools.pki("tls-server.key"), "--port-file", port_file, *extra],
                                        stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        self.port = int(open(port_file).read())

    def url(self, name):
        return f"https://localhost:{self.port}/downloads/files/{name}"

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Http2Server:
    """Debian's nginx serving `root` at the test server's URLs over TLS with HTTP/2 (ALPN h2), with the test
    server's certificate, on 127.0.0.1 as "localhost". Its access log says which protocol each request came
    by (`requests()`). No rate and no delay: nginx's limit_rate counts each request alone, so with streams
    multiplexed it would not be one link's rate."""

    def __init__(self, tools, root, work):
        self.prefix = os.path.join(work, "nginx")
        remove(self.prefix)
        os.makedirs(self.prefix)
        self.port = free_port()
        self.access_log = os.path.join(self.prefix, "access.log")
        config = os.path.join(self.prefix, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""
user root;
worker_processes 1;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    log_format request "$request_method\t$uri\t$http_range\t$body_bytes_sent\t$server_protocol";
    client_body_temp_path {self.prefix}/body;
    proxy_temp_path {self.prefix}/proxy;
    fastcgi_temp_path {self.prefix}/fastcgi;
    uwsgi_temp_path {self.prefix}/uwsgi;
    scgi_temp_path {self.prefix}/scgi;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        server_name localhost;
        ssl_certificate {tools.pki("tls-server.pem")};
        ssl_certificate_key {tools.pki("tls-server.key")};
        ssl_protocols TLSv1.2 TLSv1.3;
        http2_max_concurrent_streams 128;
        location /downloads/files/ {{
            alias {os.path.abspath(root)}/;
            access_log {self.access_log} request;
        }}
    }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-p", self.prefix, "-e", os.path.join(self.prefix, "error.log"),
                                         "-c", config, "-g", "daemon off;"],
                                        stdout=subprocess.DEVNULL)
        for _ in range(200):
            if self.process.poll() is not None:
                raise SystemExit(f"nginx exited {self.process.returncode}: "
                                 f"{open(os.path.join(self.prefix, 'error.log')).read()[-500:]}")
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        self.stop()
        raise SystemExit("nginx did not listen")

    def url(self, name):
        return f"https://localhost:{self.port}/downloads/files/{name}"

    def requests(self):
        """The requests served since the last call: [(method, path, range, bytes, protocol)]."""
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            found = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
        open(self.access_log, "w").close()  # nginx appends (O_APPEND) to the file it holds open
        return found

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def openssl_speed_sha256():
    """The compute limit: bytes per second of `openssl speed -evp sha256` on 16 KiB blocks, per second of the
    CPU time it used (openssl's own divisor), the best of three."""
    best = 0.0
    for _ in range(3):
        out = subprocess.run(["openssl", "speed", "-evp", "sha256", "-seconds", "2", "-bytes", "16384", "-mr"],
                             check=True, capture_output=True, text=True).stdout
        best = max(best, float(re.search(r"^\+F:\d+:sha256:([0-9.]+)", out, re.M).group(1)))
    return best


class Bench:
    def __init__(self, tools, work, sizes, runs):
        self.tools = tools
        self.work = work
        self.sizes = sizes
        self.runs = runs or sizes["runs"]
        self.slow_runs = min(self.runs, sizes["slow_runs"])
        self.results = {"rows": [], "growth": []}
        self.scratch = os.path.join(work, "scratch")
        os.makedirs(self.scratch, exist_ok=True)

    def path(self, *names):
        return os.path.join(self.scratch, *names)

    def bundle(self, megabytes):
        files = round(self.sizes["bundle_files"] * megabytes / self.sizes["bundle_mb"])
        folder = inputs.signed_bundle(self.tools, os.path.join(self.work, f"bundle-{megabytes}mb"), megabytes, files)
        return folder, os.path.join(folder, "ZoltaNext.app")

    def image(self, megabytes):
        folder, _ = self.bundle(megabytes)
        return inputs.squashfs_image(self.tools, folder, os.path.join(self.work, f"release-{megabytes}mb"))

    def row(self, name, ours, reference, target, kind="time", note="", floor=None, itself=None):
        """`floor`: for a target of ≤ 1.00 against a pipeline that checks less, the ratio that still counts as
        within what the extra checks must cost ("within the floor"). `itself`: for an update, the target of the
        update itself (authorization to installed, from the support log) beside the whole hand-off's."""
        self.results["rows"].append({"name": name, "ours": ours.summary(), "reference": reference.summary(),
                                     "target": target, "kind": kind, "note": note, "floor": floor,
                                     "itself": itself})

    def ours(self, label, *arguments, **options):
        return Measured(label, [self.tools.bench, *arguments], **options)

    # --- measurements ---------------------------------------------------------------------------------

    def download(self, files_folder, large):
        size = os.path.getsize(large)
        server = TestServer(self.tools, files_folder, self.work)
        try:
            url = server.url(os.path.basename(large))
            ours_file, curl_file = self.path("download.part"), self.path("download.curl")
            lock_files = glob.escape(ours_file) + "*"

            def clean():
                for leftover in [curl_file, *glob.glob(lock_files)]:
                    remove(leftover)

            def half_done(target):
                def setup():
                    clean()
                    with open(large, "rb") as source, open(target, "wb") as out:
                        out.write(source.read(size // 2))
                    os.sync()
                return setup

            curl = ["curl", "--fail", "--silent", "--show-error", "--cacert", self.tools.ca_bundle]
            full = measure_together([
                self.ours("ours", "download", url, ours_file, str(size), setup=then_sync(clean),
                          check=size_is(ours_file, size)),
                Measured("curl", curl + ["-o", curl_file, url], setup=then_sync(clean), check=size_is(curl_file, size)),
            ], self.slow_runs, log)
            self.row(f"Download {report.human_bytes(size)} over loopback HTTPS", *full, "≤ 1.10")
            resumed = measure_together([
                self.ours("ours", "download", url, ours_file, str(size), setup=half_done(ours_file),
                          check=size_is(ours_file, size)),
                Measured("curl -C -", curl + ["-C", "-", "-o", curl_file, url], setup=half_done(curl_file),
                         check=size_is(curl_file, size)),
            ], self.slow_runs, log)
            self.row("Download, resumed from the middle", *resumed, "≤ 1.10")
            clean()
            remove(ours_file)
        finally:
            server.stop()

    def digest(self, small, large):
        expected = {path: sha256_of(path) for path in (small, large)}
        groups = {}
        for path in (small, large):
            groups[path] = measure_together([
                self.ours("digest()", "digest", path),
                Measured("openssl dgst -sha256", ["openssl", "dgst", "-sha256", path]),
            ], self.runs, log)
            out = subprocess.run([self.tools.bench, "digest", path], capture_output=True, text=True).stdout.strip()
            if out != expected[path]:
                raise SystemExit(f"digest of {path} is {out}, openssl says {expected[path]}")
        self.row(f"digest() of {report.human_bytes(os.path.getsize(large))}", *groups[large], "≤ 1.00")
        limit = openssl_speed_sha256()
        ours = groups[large][0]
        self.results["digest_limit"] = {
            "limit_bytes_per_s": limit, "large_bytes": os.path.getsize(large),
            "ours_best_bytes_per_s": os.path.getsize(large) / ours.minimum if ours.ok else None,
            "ours_median_bytes_per_s": os.path.getsize(large) / ours.median if ours.ok else None,
            "ours_best_cpu_bytes_per_s": os.path.getsize(large) / min(ours.cpu_seconds) if ours.ok else None,
            "small_bytes": os.path.getsize(small),
            "peak_small_mib": groups[small][0].peak_mib if groups[small][0].ok else None,
            "peak_large_mib": ours.peak_mib if ours.ok else None,
            "openssl_peak_small_mib": groups[small][1].peak_mib if groups[small][1].ok else None,
            "openssl_peak_large_mib": groups[large][1].peak_mib if groups[large][1].ok else None,
        }
        log(f"  openssl speed -evp sha256: {limit / 1e6:.0f} MB/s")

    def zip_validation(self, archive):
        ours = self.ours("validateZipPayload()", "validate-zip", archive)
        reference = Measured("zipinfo -1, zipinfo -l, unzip -p per link", [self.tools.infozip_listing, archive])
        measure_together([ours, reference], self.slow_runs, log)
        self.row(f"Zip validation, {self.sizes['zip_entries']:,} entries with {self.sizes['zip_links']:,} links",
                 ours, reference, "≤ 0.02")

    def zip_unpack(self, archive):
        ours_folder, unzip_folder = self.path("unpack-ours"), self.path("unpack-unzip")
        ours = self.ours("unpackZipPayload()", "unpack-zip", archive, ours_folder,
                         setup=then_sync(fresh_folder(ours_folder)), check=exists(os.path.join(ours_folder, "ZoltaNext.app")))
        reference = Measured("unzip -q", ["unzip", "-q", archive, "-d", unzip_folder],
                             setup=then_sync(fresh_folder(unzip_folder)))
        measure_together([ours, reference], self.runs, log)
        self.row("Zip unpacking of the bundle", ours, reference, "≤ 1.00")
        remove(ours_folder), remove(unzip_folder)

    def image_extraction(self, image):
        """The attach against `unsquashfs` by hand with its fastest settings on this bundle (data and fragment
        queues bounded to 4 MB) and with its defaults."""
        ours_folder, manual_folder = self.path("attach-ours"), self.path("attach-manual")
        ours = self.ours("attach", "attach", image, ours_folder, setup=then_sync(fresh_folder(ours_folder)),
                         check=exists(os.path.join(ours_folder, "ZoltaNext.app")))
        bounded = Measured("unsquashfs -da 4 -fr 4", ["unsquashfs", "-q", "-n", "-f", "-da", "4", "-fr", "4", "-d",
                                                       manual_folder, image],
                           setup=then_sync(fresh_folder(manual_folder)))
        default = Measured("unsquashfs", ["unsquashfs", "-q", "-n", "-f", "-d", manual_folder, image],
                           setup=then_sync(fresh_folder(manual_folder)))
        measure_together([ours, bounded, default], self.runs, log)
        self.row("Image extraction (attach) of the bundle", ours, bounded, "≤ 1.05")
        self.row("Image extraction against unsquashfs with its default queues", ours, default, "—")
        remove(ours_folder), remove(manual_folder)

    def staged_copy(self, app):
        ours_copy, cp_copy = self.path("copy-ours.app"), self.path("copy-cp.app")
        results = measure_together([
            self.ours("makeStagedCopy()", "staged-copy", app, ours_copy, self.path("no-staging"),
                      setup=then_sync(lambda: remove(ours_copy)), check=exists(ours_copy)),
            Measured("cp -a", ["cp", "-a", app, cp_copy], setup=then_sync(lambda: remove(cp_copy))),
        ], self.runs, log)
        self.row("Staged copy from outside the staging folder", *results, "≤ 1.00")

        # Out of the staging folder: the application is moved, not copied. Setup puts a fresh one there.
        staging = self.path("staging")
        staged_app = os.path.join(staging, "volume", "ZoltaNext.app")

        def put_in_staging():
            remove(staging), remove(ours_copy)
            os.makedirs(os.path.dirname(staged_app))
            subprocess.run(["cp", "-a", app, staged_app], check=True)
            os.sync()

        moved = measure_together([
            self.ours("makeStagedCopy()", "staged-copy", staged_app, ours_copy, staging, setup=put_in_staging,
                      check=exists(ours_copy)),
            Measured("cp -a", ["cp", "-a", app, cp_copy], setup=then_sync(lambda: remove(cp_copy))),
        ], self.runs, log)
        self.row("Staged copy out of the staging folder (a move)", *moved, "≈ 0 (≤ 0.05)")
        remove(staging), remove(ours_copy), remove(cp_copy)

    def verification(self, app):
        """No target: shows what the signature check costs, against hashing the bundle's files once."""
        results = measure_together([
            self.ours("verifyApplication() + assessExecution()", "verify", app),
            Measured("openssl dgst of every file", ["bash", "-c", 'find "$1" -type f -print0 | xargs -0 cat | '
                                                    'openssl dgst -sha256 >/dev/null', "-", app]),
        ], self.runs, log)
        self.row("Signature check + assessment of the bundle", *results, "—")

    def pipelines(self, package, kind, runs, with_fuse=False, unverified=False):
        """Ours and the pipeline a competent engineer would write with the same tools, installing `package`: a
        disk image (kind "image") or an incremental archive ("zip"). The reference compares the digest with the
        expected one (and stops when it differs), extracts with the settings ours uses (unsquashfs's queues
        bounded to 4 MB, which the extraction measures fastest), and moves the application out of its staging
        folder, as ours does. Optionally the same without the digest (what the digest costs), and the install
        through a `squashfuse_ll` mount, where the read-only mount leaves `cp -a` as the way out."""
        size, sha = os.path.getsize(package), sha256_of(package)
        subcommand, extract = {"image": ("install", ("unsquashfs -da 4 -fr 4",
                                                     'unsquashfs -q -n -f -da 4 -fr 4 -d "$2" "$1" >/dev/null')),
                               "zip": ("install-zip", ("unzip -q", 'unzip -q "$1" -d "$2"'))}[kind]
        folder = self.path("install")
        destination = os.path.join(folder, "Applications", "ZoltaNext.app")
        cache = os.path.join(folder, "cache")
        staging = os.path.join(folder, "naive-staging")
        mount = os.path.join(folder, "mnt")

        def clean():
            if os.path.ismount(mount):
                subprocess.run(["umount", mount])
            remove(folder)
            os.makedirs(os.path.join(folder, "Applications"))
            os.makedirs(cache)
        setup = then_sync(clean)
        compare = 'test "$(openssl dgst -sha256 -r "$1" | cut -d" " -f1)" = "$4"'

        ours = self.ours("verify-and-install", subcommand, package, str(size), sha, destination, cache,
                         setup=setup, check=exists(destination))
        naive = Measured(f"openssl dgst compared + {extract[0]} + mv", ["bash", "-ec", (
            f'{compare}; {extract[1]}; mv "$2/ZoltaNext.app" "$3"'),
            "-", package, staging, destination, sha], setup=setup, check=exists(destination))
        items = [ours, naive]
        if unverified:
            items.append(Measured(f"{extract[0]} + mv, no digest", ["bash", "-ec", (
                f'{extract[1]}; mv "$2/ZoltaNext.app" "$3"'), "-", package, staging, destination],
                setup=setup, check=exists(destination)))
        if with_fuse:
            items.append(Measured("openssl dgst compared + squashfuse_ll + cp -a", ["bash", "-ec", (
                f'{compare}; mkdir "$2"; squashfuse_ll "$1" "$2"; '
                'trap \'umount "$2"\' EXIT; cp -a "$2/ZoltaNext.app" "$3"'), "-", package, mount, destination,
                sha], setup=setup, check=exists(destination)))
        measure_together(items, runs, log)
        clean()
        remove(folder)
        return items

    def install(self):
        megabytes = self.sizes["bundle_mb"]
        ours, naive, bare, fuse = self.pipelines(self.image(megabytes), "image", self.runs, with_fuse=True,
                                                 unverified=True)
        self.main_install = (megabytes, ours, naive)
        self.row("Verify-and-install of the image", ours, naive, "≤ 1.10", kind="install", floor=1.25)
        self.row("Verify-and-install against the same pipeline without the digest", ours, bare, "—")
        fuse_error = None if fuse.ok else fuse.error
        self.row("Verify-and-install against a squashfuse_ll mount", ours, fuse, "≤ 0.25",
                 note=f"squashfuse_ll could not run: {fuse_error}" if fuse_error else "")

    def install_zip(self, archive):
        ours, naive = self.pipelines(archive, "zip", self.runs)
        self.row("Verify-and-install of the zip", ours, naive, "≤ 0.65", kind="install")

    def update(self):
        """The synthetic bundle with 1 % of its bytes changed, updated from the bundle."""
        megabytes = self.sizes["bundle_mb"]
        v1_folder, v1 = self.bundle(megabytes)
        v2_folder = os.path.join(self.work, f"bundle-{megabytes}mb-changed-alike")
        v2, _ = inputs.changed_bundle(self.tools, v1_folder, v2_folder, 0.01)
        # Released as a vendor releases: with the earlier release it updates from.
        release = inputs.vendor_release(
            self.tools, v2_folder,
            os.path.join(self.work, f"release-{megabytes}mb-changed-alike-from-earlier-{RELEASE_GENERATION}"),
            tree=True, previous=[v1])
        self.handoff_update(f"1 % of the {megabytes} MB bundle changed", v1, v2, release, synthetic=True,
                            per_file_http2=True)

    def update_debian(self, packages=None):
        """Real release pairs from Debian's archive, laid out as bundles: the later release updates the
        earlier one, whose app the vendor names as the base of its patches. `packages`: only these pairs."""
        debs = os.path.join(os.path.dirname(self.work), "debian")  # shared by the quick and the full run
        for package, earlier, later in DEBIAN_PAIRS:
            if packages and package not in packages:
                continue
            apps = []
            for version in (earlier, later):
                deb = inputs.debian_package(debs, package, version)
                apps.append(inputs.debian_bundle(self.tools, deb,
                                                 os.path.join(debs, f"bundle-{package}-{version}"),
                                                 version.split(":")[-1]))
            release = inputs.vendor_release(self.tools, os.path.dirname(apps[1]),
                                            os.path.join(debs, f"release-{package}-{later}-{RELEASE_GENERATION}"),
                                            tree=True, previous=[apps[0]])
            self.handoff_update(f"{package} {earlier} → {later}", apps[0], apps[1], release,
                                per_file_http2=package == PER_FILE_PAIR)

    def handoff_update(self, title, v1, v2, release, synthetic=False, per_file_http2=False):
        """The update of v1 to the release of v2 through the product's hand-off by download (bench/handoff.py):
        by what changed, against the same hand-off with a manifest that names only the full image. The
        installed application is evicted from the page cache before every run of both sides. Rows: time at
        20 MB/s with a round trip per request, and on the unlimited loopback; the bytes and requests on the
        wire and the timeline of the update's steps, from one counted run. `per_file_http2`: also the update
        fetched file by file, as an installer that ignores the packs fetches it, from nginx over HTTP/2 against
        the test server's HTTP/1.1."""
        files = os.path.join(release, "files")
        folder = self.path("update")
        home = os.path.join(folder, "home")
        destination = os.path.join(home, "Applications", "ZoltaNext.app")
        driver = [sys.executable, os.path.join(HERE, "handoff.py")]
        signature = os.path.join("Contents", "_CodeSignature", "CodeResources")
        expected = open(os.path.join(v2, signature), "rb").read()
        wire = dict(update_wire(v1, v2, release, os.path.join(self.work, "wire")))

        def installed_v1():
            remove(home)
            os.makedirs(os.path.dirname(destination))
            subprocess.run(["cp", "-a", v1, destination], check=True)
            os.sync()
            evict(destination)

        def updated():
            if open(os.path.join(destination, signature), "rb").read() != expected:
                return "the installed application was not updated"
            return None

        def handoff(label, server, fetch):
            return Measured(label, driver + [installed_installer(self.tools, folder, release, server.url("")[:-1],
                                                                 fetch), home], setup=installed_v1, check=updated)

        def pair(server):
            return measure_together([handoff("hand-off, by what changed", server, "tree"),
                                     handoff("hand-off, full image", server, "image")], self.slow_runs, log)

        # The bytes and the requests: one run by what changed, counted from the server's log of what it sent
        # (the manifest is the installer's own file: no request fetches it); its support log gives the timeline.
        log_file = self.path("update-requests.log")
        remove(log_file)
        server = TestServer(self.tools, files, self.work, log=log_file)
        try:
            counted = handoff("hand-off, by what changed", server, "tree")
            counted.run_once()
        finally:
            server.stop()
        if counted.error:
            raise SystemExit(f"update {title}: {counted.error}")
        requests = [line.split("\t") for line in open(log_file) if line.strip()]
        wire["fetched"] = sum(int(fields[3]) for fields in requests)
        wire["requests"] = len(requests)
        wire["pack_requests"] = sum(1 for fields in requests if "/packs/" in fields[1])
        wire["image_requested"] = any(fields[1].endswith(".dmg") for fields in requests)
        wire["timeline"] = [{"step": step, "seconds": seconds, "line": line}
                            for step, seconds, line in timeline(home)]
        wire["synthetic"] = synthetic
        wire["title"] = title
        self.results.setdefault("updates", []).append(wire)
        log(f"  fetched {wire['fetched']:,} bytes in {len(requests)} requests; {json.dumps(wire)}")

        # At 20 MB/s with a round trip per request: the update itself within its share of the image's bytes
        # plus a tenth of the image's time, and the whole hand-off never slower than the image's.
        server = TestServer(self.tools, files, self.work, rate=20 * 1000 * 1000, delay_ms=UPDATE_DELAY_MS)
        try:
            slow = pair(server)
        finally:
            server.stop()
        itself = wire["fetched"] / wire["image"] + 0.1
        self.row(f"Update, {title}: server at 20 MB/s, {UPDATE_DELAY_MS} ms per request", *slow, "≤ 1.00",
                 kind="update", itself=f"≤ {itself:.2f}")
        server = TestServer(self.tools, files, self.work)
        try:
            fast = pair(server)
        finally:
            server.stop()
        self.row(f"Update, {title}: unlimited loopback", *fast, "≤ 1.00", kind="update", itself="≤ 1.00")

        if per_file_http2:
            self.per_file_http2(title, files, handoff)
        remove(folder)

    def probation(self):
        """A new version that asks for a probation, handed off as a user's running client starts it
        (bench/handoff.py), its full image fetched from the unlimited loopback. Confirming at once, against the
        same hand-off of the same release without a probation: the whole hand-off at most 50 ms longer. Crashing
        at start: the previous version back and relaunched within 2 s, from the support log (from the opening of
        the new version, which the crash follows, to the relaunch of the previous one confirmed)."""
        _, app = self.bundle(PROBATION_BUNDLE_MB)
        base = os.path.join(self.work, "probation")
        v1 = inputs.versioned_bundle(self.tools, app, os.path.join(base, "v1"), "1.0")
        releases = {}
        for name, seconds in (("without", None), ("with", PROBATION_SECONDS)):
            v2 = inputs.versioned_bundle(self.tools, app, os.path.join(base, f"v2-{name}-probation"), "2.0",
                                         seconds)
            releases[name] = (v2, inputs.vendor_release(self.tools, os.path.dirname(v2),
                                                        os.path.join(base, f"release-{name}-probation")))
        folder = self.path("probation")
        home = os.path.join(folder, "home")
        destination = os.path.join(home, "Applications", "ZoltaNext.app")
        signature = os.path.join("Contents", "_CodeSignature", "CodeResources")
        driver = [sys.executable, os.path.join(HERE, "handoff.py")]

        def installed_v1():
            remove(home)  # the cache too: a crashed release is remembered there and refused the next time
            os.makedirs(os.path.dirname(destination))
            subprocess.run(["cp", "-a", v1, destination], check=True)
            os.sync()
            evict(destination)

        def installed(app):
            expected = open(os.path.join(app, signature), "rb").read()
            return lambda: (None if open(os.path.join(destination, signature), "rb").read() == expected
                            else f"the installed application is not {app}")

        server = TestServer(self.tools, base, self.work)
        try:
            def handoff(label, name, health=None, exits=0):
                v2, release = releases[name]
                installer = installed_installer(self.tools, folder, release,
                                                server.url(f"release-{name}-probation/files/")[:-1], "image")
                environment = dict(os.environ, **({"SAMPLE_CLIENT_HEALTH": f"2.0={health}"} if health else {}))
                return Measured(label, driver + [installer, home, str(exits)], setup=installed_v1,
                                check=installed(v1 if health else v2), env=environment)

            plain, confirmed, crashed = measure_together([
                handoff("hand-off, no probation", "without"),
                handoff("hand-off, probation confirmed at once", "with"),
                handoff("hand-off, new version crashes at start", "with", health="crash",
                        exits=ROLLED_BACK_STATUS)], self.runs, log)
        finally:
            server.stop()
        results = {"plain": plain.summary(), "confirmed": confirmed.summary(), "crashed": crashed.summary(),
                   "bundle_mb": PROBATION_BUNDLE_MB, "seconds": PROBATION_SECONDS}
        self.results["probation"] = results
        remove(folder)

    def per_file_http2(self, title, files, handoff):
        """The same update fetched file by file (the tree key without its packs), from nginx over HTTP/2 (one
        connection, the installer's streams multiplexed on it) against the test server over HTTP/1.1 (a
        connection per transfer in flight), both on the unlimited loopback. nginx's access log proves the
        protocol."""
        nginx = Http2Server(self.tools, files, self.work)
        server = TestServer(self.tools, files, self.work)
        try:
            items = measure_together([handoff("per file, nginx HTTP/2", nginx, "files"),
                                      handoff("per file, test server HTTP/1.1", server, "files")],
                                     self.slow_runs, log)
            served = nginx.requests()
        finally:
            nginx.stop()
            server.stop()
        protocols = sorted({fields[4] for fields in served if len(fields) > 4})
        runs = max(1, len(items[0].seconds))
        kinds = {}
        for fields in served:
            kind = next((name for part, name in (("/objects-zstd/", "objects"), ("/patches/", "patches (the index's among them)"),
                                                  (".dmg", "the image"), (".tree2", "the index"))
                         if part in fields[1]), "other files")
            kinds[kind] = kinds.get(kind, 0) + 1
        what = ", ".join(f"{kind} {count / runs:g}" for kind, count in sorted(kinds.items()))
        note = (f"nginx served per run: {what}, by {', '.join(protocols) or 'no protocol'}" if served
                else "nginx logged no request")
        if "the image" in kinds:
            note += (" (the installer's plan took the image: per file, its requests weigh more than the image, "
                     "so this row shows the image over each protocol, not many requests)")
        log(f"  {note}")
        self.row(f"Update per file (no pack), {title}: nginx over HTTP/2 against the test server over HTTP/1.1, "
                 "unlimited loopback", *items, "≤ 1.00", kind="per-file", note=note)

    def growth(self):
        for megabytes in self.sizes["growth_mb"]:
            log(f"growth: {megabytes} MB bundle")
            image = self.image(megabytes)
            if getattr(self, "main_install", (None,))[0] == megabytes:  # measured above, with more runs
                ours, naive = self.main_install[1:]
            else:
                ours, naive = self.pipelines(image, "image", self.slow_runs)
            _, app = self.bundle(megabytes)
            self.results["growth"].append({"bundle_mb": megabytes, "image_bytes": os.path.getsize(image),
                                           "bundle_bytes": report.tree_bytes(app),
                                           "bundle_entries": report.tree_entries(app),
                                           "ours": ours.summary(), "naive": naive.summary()})
        # The largest bundle, the last measured. The same bundle on both sides, so the ratio of the times is the
        # ratio of the seconds per GB.
        self.row(f"Verify-and-install of the {megabytes} MB bundle (growth: the ratio is that of the s/GB)", ours,
                 naive, "≤ 1.15", kind="growth")

    def release_memory(self):
        """zolta-release of an app holding one large file, for each size, with --no-tree and with the tree: the
        peak of the whole process tree (mksquashfs and zip included) and the wall time, once each (a release
        of gigabytes takes minutes). The apps are made once and kept in the work folder."""
        for gib in self.sizes["release_large_gib"]:
            app = inputs.bundle_with_large_file(self.tools, os.path.join(self.work, f"bundle-large-{gib}gib"),
                                                gib * 1024 ** 3)
            for tree in (False, True):
                out = self.path(f"release-large-{gib}gib")
                label = f"zolta-release, one {gib} GiB file, {'tree' if tree else '--no-tree'}"
                log(f"  {label}")
                item = Measured(label, [self.tools.release, "--app", app, "--url-base",
                                        "https://localhost/downloads/files", "--out", out]
                                + ([] if tree else ["--no-tree"]), setup=fresh_folder(out))
                item.run_once()
                remove(out)
                if item.error:
                    log(f"  failed: {item.error}")
                else:
                    log(f"  {item.minimum:.1f} s, process tree {item.tree_peak_mib:.1f} MiB")
                self.results.setdefault("release_memory", []).append(
                    {"large_gib": gib, "tree": tree, "ours": item.summary()})

    def release_cores(self):
        """zolta-release of the browser pair's later app with the earlier one as --previous (the image, the
        zip, the tree with its patches and pack, and the proofs), against bench/release-script doing the
        image, the objects and the patches on every core; side by side, with the peak of each process tree.
        The apps are the update pair's, made by update-debian in the Debian folder this run shares."""
        debs = os.path.join(os.path.dirname(self.work), "debian")
        package, earlier, later = next(pair for pair in DEBIAN_PAIRS if pair[0] == RELEASE_CORES_PAIR)
        apps = [inputs.debian_bundle(self.tools, inputs.debian_package(debs, package, version),
                                     os.path.join(debs, f"bundle-{package}-{version}"), version.split(":")[-1])
                for version in (earlier, later)]
        ours_out, script_out = self.path("release-cores"), self.path("release-cores-script")
        ours = Measured("zolta-release, tree and patches", [self.tools.release, "--app", apps[1], "--previous",
                                                            apps[0], "--url-base", "https://localhost/downloads/files",
                                                            "--out", ours_out], setup=fresh_folder(ours_out))
        script = Measured("mksquashfs + zstd -19 --long=27 -T0 per file and --patch-from, xargs -P",
                          [os.path.join(HERE, "release-script"), apps[1], apps[0], script_out],
                          setup=fresh_folder(script_out))
        measure_together([ours, script], self.slow_runs, log)
        remove(ours_out)
        remove(script_out)
        machine = machine_info(self.work)
        self.row(f"Release of {package} {later} with {earlier} as the previous release, every core", ours, script,
                 "≤ 1.20", kind="release-cores",
                 note=f"on {machine['nproc']} CPUs ({machine['cpu']}), load {machine['load']}; ours also writes the "
                      "zip and proves the image, the zip and every object and patch with the installer's code")


def sha_instructions():
    """The CPU's SHA-256 instructions by the name /proc/cpuinfo gives them (x86 `sha_ni`, arm `sha2`), "" when
    it has none, None when the flags cannot be read."""
    try:
        with open("/proc/cpuinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        key, _, value = line.partition(":")
        if key.strip() in ("flags", "Features"):
            return next((flag for flag in ("sha_ni", "sha2") if flag in value.split()), "")
    return None


def machine_info(work):
    def run(command):
        return subprocess.run(command, shell=True, capture_output=True, text=True).stdout.strip()
    return {
        "nproc": run("nproc"),
        "cpu": run("lscpu | sed -n 's/^Model name: *//p'"),
        "sha_instructions": sha_instructions(),
        "memory": run("free -h | awk '/^Mem:/ {print $2}'"),
        "disk": run(f"df -h --output=source,fstype,size,avail {work} | tail -1"),
        "filesystem": run(f"stat -f -c %T {work}"),
        "kernel": run("uname -r"),
        "load": run("cut -d' ' -f1-3 /proc/loadavg"),
        # With autogroups on, each session shares the cores as one: a `nice` on other sessions' work does not
        # make it yield them to the bench.
        "autogroup": run("cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null"),
        "tools": {
            "curl": run("curl --version | head -1"),
            "openssl": run("openssl version"),
            "unsquashfs": run("unsquashfs -version | head -1"),
            "unzip": run("unzip -v | head -1"),
            "squashfuse": run("dpkg-query -W -f='${Version}' squashfuse"),
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--only", help="comma-separated measurement names, for development (no report written)")
    parser.add_argument("--pairs", help="comma-separated Debian packages of update-debian, for development (no "
                        "report written)")
    options = parser.parse_args()
    # The bench's build is a test build, which would make its releases at a test's fast level if asked to:
    # every release here is made as a vendor makes it.
    os.environ.pop("ZOLTA_TEST_COMPRESSION_LEVEL", None)

    sizes = QUICK if options.quick else FULL
    work = os.path.abspath(os.path.join(options.work, "quick" if options.quick else "full"))
    os.makedirs(work, exist_ok=True)
    tools = Tools(options.build)
    bench = Bench(tools, work, sizes, options.runs)
    started = time.time()
    machine = machine_info(work)
    log(f"machine: {machine['nproc']} CPUs, {machine['cpu']}, SHA instructions {machine['sha_instructions']!r}, "
        f"load {machine['load']}")

    log("inputs")
    megabytes = sizes["bundle_mb"]
    bundle_folder, app = bench.bundle(megabytes)
    only = set(options.only.split(",")) if options.only else None
    pairs = set(options.pairs.split(",")) if options.pairs else None
    # The update makes its own inputs from the bundle, the release's memory its own apps; every other step
    # shares these.
    if not only or only - {"update", "update-debian", "probation", "release-memory", "release-cores"}:
        image = bench.image(megabytes)
        archive = inputs.zip_archive(bench.tools, bundle_folder, os.path.join(work, f"release-{megabytes}mb"))
        files = os.path.join(work, "files")
        os.makedirs(files, exist_ok=True)
        large = inputs.large_file(os.path.join(files, "large.bin"), sizes["large_file"])
        small = inputs.large_file(os.path.join(work, "small.bin"), sizes["small_file"])
        many = inputs.many_entry_archive(os.path.join(work, f"entries-{sizes['zip_entries']}.zip"),
                                         sizes["zip_entries"], sizes["zip_links"])
        for megabytes_grown in sizes["growth_mb"]:
            bench.image(megabytes_grown)
        bench.results["inputs"] = {
            "bundle_bytes": report.tree_bytes(app), "bundle_entries": report.tree_entries(app),
            "bundle_links": report.tree_links(app), "image_bytes": os.path.getsize(image),
            "zip_bytes": os.path.getsize(archive), "large_bytes": os.path.getsize(large),
            "small_bytes": os.path.getsize(small), "entries": sizes["zip_entries"], "links": sizes["zip_links"],
        }
        log(f"inputs ready: {json.dumps(bench.results['inputs'])}")

    steps = [("download", lambda: bench.download(files, large)),
             ("digest", lambda: bench.digest(small, large)),
             ("validate", lambda: bench.zip_validation(many)),
             ("unpack", lambda: bench.zip_unpack(archive)),
             ("attach", lambda: bench.image_extraction(image)),
             ("copy", lambda: bench.staged_copy(app)),
             ("verify", lambda: bench.verification(app)),
             ("install", bench.install),
             ("install-zip", lambda: bench.install_zip(archive)),
             ("update", bench.update),
             ("update-debian", lambda: bench.update_debian(pairs)),
             ("probation", bench.probation),
             ("growth", bench.growth),
             ("release-memory", bench.release_memory),
             ("release-cores", bench.release_cores)]
    for name, step in steps:
        if only and name not in only:
            continue
        log(name)
        step()

    machine["load_after"] = machine_info(work)["load"]
    bench.results.update({"machine": machine, "quick": options.quick, "runs": bench.runs,
                          "slow_runs": bench.slow_runs, "minutes": (time.time() - started) / 60,
                          "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())})
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(bench.results, f, indent=1)
    # The report holds one full run and nothing else: a figure of a run of some steps (development) never
    # stands in for a figure of the run it would replace.
    if only or pairs:
        log(f"a run of some steps only: figures in {os.path.join(work, 'results.json')}, the report is unchanged")
        return
    report.write(bench.results, options.report, work)
    log(f"report written to {options.report}")


if __name__ == "__main__":
    main()

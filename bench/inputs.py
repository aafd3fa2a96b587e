"""Inputs of the benchmarks, made from scratch and kept between runs (a stamp file marks a finished one).

Everything is deterministic for a given size: the same seed gives the same bundle, so runs compare.
"""

import io
import os
import random
import shutil
import stat
import subprocess
import zipfile
import zlib

IDENTIFIER_KEY = "ZOLTA_IDENTIFIER"
REQUIRED_COMPONENT = "Contents/Resources/app/client/products/packaging/host/transcription-gateway.mjs"
MB = 1000 * 1000
MIB = 1024 * 1024


def _stamped(path, make):
    """Runs make(path) unless a finished copy of path exists."""
    stamp = path + ".done"
    if os.path.exists(stamp):
        return path
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    make(path)
    open(stamp, "w").close()
    return path


def _write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class _Content:
    """File contents: half incompressible (media, binaries), half text-like that compresses about 4:1."""

    def __init__(self, rng):
        self.rng = rng
        self.text = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz  \n{}();=") for _ in range(1 << 16))

    def make(self, size, compressible):
        if not compressible:
            return self.rng.randbytes(size)
        # Text-like: slices of a small alphabet pool, with random bytes sprinkled in.
        out = bytearray()
        while len(out) < size:
            start = self.rng.randrange(len(self.text) - 4096)
            out += self.text[start:start + self.rng.randrange(256, 4096)]
            out += self.rng.randbytes(self.rng.randrange(64, 512))
        return bytes(out[:size])


def _info_plist(identifier, version, probation_seconds=None):
    """The bundle's Info.plist; with `probation_seconds`, the new version asks for a probation that long."""
    probation = (f"  <key>ZoltaProbationSeconds</key><integer>{probation_seconds}</integer>\n"
                 if probation_seconds else "")
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0">\n<dict>\n'
        f"  <key>CFBundleIdentifier</key><string>{identifier}</string>\n"
        "  <key>CFBundleExecutable</key><string>ZoltaNext</string>\n"
        f"  <key>CFBundleShortVersionString</key><string>{version}</string>\n"
        f"{probation}"
        "</dict>\n</plist>\n"
    ).encode()


def _bundle_skeleton(folder, identifier, client_binary, version):
    """folder/ZoltaNext.app with what every client bundle has: Info.plist, the executable (any compiled
    program; the sample client where the bundle must hand an update off) and the required component."""
    app = os.path.join(folder, "ZoltaNext.app")
    contents = os.path.join(app, "Contents")
    _write(os.path.join(contents, "Info.plist"), _info_plist(identifier, version))
    os.makedirs(os.path.join(contents, "MacOS"))
    shutil.copyfile(client_binary, os.path.join(contents, "MacOS", "ZoltaNext"))
    os.chmod(os.path.join(contents, "MacOS", "ZoltaNext"), 0o755)
    _write(os.path.join(app, REQUIRED_COMPONENT), f"export const version = '{version}';\n".encode())
    return app


def make_bundle(folder, total_bytes, files, identifier, client_binary, seed=10):
    """A client bundle folder/ZoltaNext.app of about `files` files and `total_bytes` bytes, with frameworks
    whose version links resolve inside, alias links among the resources and executables here and there."""
    rng = random.Random(seed)
    content = _Content(rng)
    app = _bundle_skeleton(folder, identifier, client_binary, "2.0")
    contents = os.path.join(app, "Contents")

    # Heavy-tailed sizes: most files are small, a few large ones hold much of the bytes.
    weights = [rng.lognormvariate(0, 1.6) for _ in range(files)]
    scale = total_bytes / sum(weights)
    frameworks = max(2, files // 600)
    written = []
    for i, weight in enumerate(weights):
        size = max(1, int(weight * scale))
        executable = i % 37 == 0
        if i % 10 == 3:  # a share of the files live in the frameworks
            f = i % frameworks
            path = os.path.join(contents, "Frameworks", f"Engine{f}.framework", "Versions", "A", "Resources",
                                f"r{i}.dat")
        else:
            path = os.path.join(contents, "Resources", f"pack{i % 41}", f"group{i % 7}", f"item{i}.bin")
        if executable:
            path = os.path.join(contents, "Helpers", f"tool{i}")
        _write(path, content.make(size, compressible=(i % 2 == 0)), 0o755 if executable else 0o644)
        written.append(path)

    for f in range(frameworks):
        root = os.path.join(contents, "Frameworks", f"Engine{f}.framework")
        versions = os.path.join(root, "Versions")
        _write(os.path.join(versions, "A", f"Engine{f}"), content.make(64 * 1024, False), 0o755)
        os.makedirs(os.path.join(versions, "A", "Resources"), exist_ok=True)
        os.symlink("A", os.path.join(versions, "Current"))
        os.symlink(f"Versions/Current/Engine{f}", os.path.join(root, f"Engine{f}"))
        os.symlink("Versions/Current/Resources", os.path.join(root, "Resources"))

    # Aliases: relative links from one resource folder to files elsewhere in the bundle.
    aliases = os.path.join(contents, "Resources", "aliases")
    os.makedirs(aliases)
    for k in range(max(10, files // 60)):
        target = written[rng.randrange(len(written))]
        os.symlink(os.path.relpath(target, aliases), os.path.join(aliases, f"alias{k}"))
    return app


def sign_bundle(tools, app):
    subprocess.run([tools.codesign, "sign", "--identity", tools.pki("leaf-chain.pem"), "--key",
                    tools.pki("leaf.key"), app], check=True)


def signed_bundle(tools, path, megabytes, files):
    """path/ZoltaNext.app, signed."""
    def make(folder):
        os.makedirs(folder)
        app = make_bundle(folder, megabytes * MB, files, tools.identifier, tools.sample_client)
        sign_bundle(tools, app)
    return _stamped(path, make)


def versioned_bundle(tools, app, path, version, probation_seconds=None):
    """path/ZoltaNext.app: a signed copy of the signed `app` whose Info.plist says `version` and, with
    `probation_seconds`, asks for a probation of that many seconds, and whose executable is this build's
    sample client."""
    def make(out):
        os.makedirs(out)
        copy = os.path.join(out, "ZoltaNext.app")
        subprocess.run(["cp", "-a", app, copy], check=True)
        shutil.rmtree(os.path.join(copy, "Contents", "_CodeSignature"))
        _write(os.path.join(copy, "Contents", "Info.plist"), _info_plist(tools.identifier, version,
                                                                         probation_seconds))
        # This build's client: the one `app` was made with may predate what the probation needs of it.
        shutil.copyfile(tools.sample_client, os.path.join(copy, "Contents", "MacOS", "ZoltaNext"))
        sign_bundle(tools, copy)
    return os.path.join(_stamped(path, make), "ZoltaNext.app")


def vendor_release(tools, bundle_folder, folder, tree=False, previous=()):
    """folder/files/ZoltaNext.dmg and ZoltaNext-Update.zip of bundle_folder/ZoltaNext.app (with `tree`, also
    its index ZoltaNext.tree2, objects-zstd/, and patches/ from the `previous` signed applications, the most
    recent first), and folder/payload.json, made by zolta-release as a vendor makes them."""
    arguments = [tools.release, "--app", os.path.join(bundle_folder, "ZoltaNext.app"),
                 "--url-base", "https://localhost/downloads/files", "--out"]
    earlier = [option for app in previous for option in ("--previous", app)]
    return _stamped(folder, lambda out: subprocess.run(
        arguments + [out] + (earlier if tree else ["--no-tree"]), check=True, stdout=subprocess.DEVNULL))


def squashfs_image(tools, bundle_folder, release_folder):
    return os.path.join(vendor_release(tools, bundle_folder, release_folder), "files", "ZoltaNext.dmg")


def zip_archive(tools, bundle_folder, release_folder):
    return os.path.join(vendor_release(tools, bundle_folder, release_folder), "files", "ZoltaNext-Update.zip")


def large_file(path, size):
    """`size` bytes of random data (a 64 MiB random block repeated: the digest and TLS do not care)."""
    def make(out):
        block = os.urandom(64 * MIB)
        with open(out, "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= min(left, len(block))
    return _stamped(path, make)


def bundle_with_large_file(tools, path, size):
    """path/ZoltaNext.app, signed: a small bundle holding besides one file of `size` bytes of random data, fresh
    random bytes throughout (no repeat for the compression to find, as in a large media or model file)."""
    def make(folder):
        os.makedirs(folder)
        app = make_bundle(folder, 2 * MB, 20, tools.identifier, tools.sample_client)
        with open(os.path.join(app, "Contents", "Resources", "large.bin"), "wb") as f:
            left = size
            while left > 0:
                f.write(os.urandom(min(left, 64 * MIB)))
                left -= min(left, 64 * MIB)
        sign_bundle(tools, app)
    return os.path.join(_stamped(path, make), "ZoltaNext.app")


def _zip_info(name, mode, attributes=0):
    info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix, so the external attributes carry the mode
    info.external_attr = (mode << 16) | attributes
    return info


def many_entry_archive(path, entries, links):
    """A valid incremental archive of exactly `entries` entries, `links` of them symbolic links to files
    in other folders of the bundle."""
    def make(out):
        folders = max(1, entries // 1000)
        base = "ZoltaNext.app/Contents/Resources/"
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            fixed = ["ZoltaNext.app/", "ZoltaNext.app/Contents/", base]
            for name in fixed:
                archive.writestr(_zip_info(name, stat.S_IFDIR | 0o755, 0x10), b"")
            for d in range(folders):
                archive.writestr(_zip_info(f"{base}d{d}/", stat.S_IFDIR | 0o755, 0x10), b"")
            files = entries - len(fixed) - folders - links
            for i in range(files):
                archive.writestr(_zip_info(f"{base}d{i % folders}/f{i}.txt", stat.S_IFREG | 0o644),
                                 f"entry {i}\n".encode())
            for k in range(links):
                # A link in folder d(k) to a file of the next folder: "../d(k+1)/f(k+1).txt".
                i = k + 1
                archive.writestr(_zip_info(f"{base}d{k % folders}/link{k}", stat.S_IFLNK | 0o777),
                                 f"../d{i % folders}/f{i}.txt".encode())
    return _stamped(path, make)


def changed_bundle(tools, bundle_folder, path, share, seed=16):
    """path/ZoltaNext.app: the bundle of `bundle_folder` with files holding about `share` of its bytes given
    new contents of the same sizes and of the same kind (text-like where the file compressed, random bytes
    where it did not), as a new release changes a client's files, signed again. Returns (path, the bytes of
    the changed files)."""
    app = os.path.join(path, "ZoltaNext.app")
    record = app + ".changed-bytes"

    def make(folder):
        os.makedirs(folder)
        subprocess.run(["cp", "-a", os.path.join(bundle_folder, "ZoltaNext.app"), app], check=True)
        files = sorted(os.path.join(root, name) for root, _, names in os.walk(app) for name in names
                       if "_CodeSignature" not in root and not os.path.islink(os.path.join(root, name)))
        total = sum(os.path.getsize(f) for f in files)
        rng = random.Random(seed)
        content = _Content(rng)
        rng.shuffle(files)
        changed = 0
        for f in files:
            size = os.path.getsize(f)
            if changed >= share * total:
                break
            if changed + size > 1.2 * share * total:  # a file larger than what is left is skipped
                continue
            mode = os.stat(f).st_mode & 0o7777
            with open(f, "rb") as old:
                sample = old.read(1 << 16)
            compressible = len(zlib.compress(sample)) < 0.8 * len(sample)
            _write(f, content.make(size, compressible), mode)
            changed += size
        sign_bundle(tools, app)
        with open(record, "w") as out:
            out.write(str(changed))
    _stamped(path, make)
    return app, int(open(record).read())


def debian_package(folder, package, version):
    """folder/PACKAGE_VERSION_ARCH.deb, a release of real software from Debian's archive, fetched once with
    `apt-get download` (the package lists are refreshed once when they do not know the version)."""
    os.makedirs(folder, exist_ok=True)

    def found():
        return [name for name in os.listdir(folder)
                if name.startswith(package + "_") and name.endswith(".deb")
                and version.split(":")[-1] in name.replace("%3a", ":")]
    if not found():
        wanted = f"{package}={version}"
        if subprocess.run(["apt-get", "download", wanted], cwd=folder, capture_output=True).returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"], check=True)
            subprocess.run(["apt-get", "download", wanted], cwd=folder, check=True, capture_output=True)
    return os.path.join(folder, found()[0])


def debian_bundle(tools, deb, path, version):
    """path/ZoltaNext.app: the files of a Debian package laid out as a signed client bundle, the package's
    tree below Contents/Resources/debian and the sample client as the executable, so that it can hand an
    update off. Links that do not resolve inside the bundle (to absolute paths, or to files of another
    package, as postgresql's documentation links to postgresql-common's), which a signature refuses, are left
    out."""
    def make(folder):
        os.makedirs(folder)
        app = _bundle_skeleton(folder, tools.identifier, tools.sample_client, version)
        tree = os.path.join(app, "Contents", "Resources", "debian")
        os.makedirs(tree)
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        inside = os.path.realpath(app) + os.sep
        # Until none is left: a link to a link left out resolves to nothing in its turn.
        while True:
            outside = [os.path.join(root, name) for root, folders, names in os.walk(tree)
                       for name in folders + names if os.path.islink(os.path.join(root, name))
                       and (os.path.isabs(os.readlink(os.path.join(root, name)))
                            or not os.path.exists(os.path.join(root, name))
                            or not os.path.realpath(os.path.join(root, name)).startswith(inside))]
            if not outside:
                break
            for entry in outside:
                os.unlink(entry)
        sign_bundle(tools, app)
    _stamped(path, make)
    return os.path.join(path, "ZoltaNext.app")


"""What an update from one application to the next could cost on the wire, for the update rows to compare what
the product fetched with: the full image, the changed contents as whole files (the update by what changed before
its objects were compressed), those files compressed one by one with `zstd -19 --long=27`, and each patched by
`zstd -19 --long=27 --patch-from` from the file at the same path in the earlier application (compressed alone
where there is none), the way the established updaters patch. A content counts as changed when the earlier
application holds no file with its digest, as the installer counts it; the signature files travel in the
index. Computed once per release and kept beside the inputs."""

import hashlib
import json
import os
import subprocess


def _contents(app):
    """Every regular file of the application outside its signature folder: relative path -> (digest, size)."""
    found = {}
    for folder, folders, files in os.walk(app):
        folders[:] = [name for name in folders if name != "_CodeSignature"]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    digest.update(chunk)
            found[os.path.relpath(path, app)] = (digest.hexdigest(), os.path.getsize(path))
    return found


def _zstd_bytes(path, base=None):
    command = ["zstd", "-q", "-19", "--long=27", "-c"] + ([f"--patch-from={base}"] if base else []) + [path]
    out = subprocess.run(command, check=True, capture_output=True)
    return len(out.stdout)


def update_wire(v1, v2, release, folder):
    files = os.path.join(release, "files")
    with open(os.path.join(release, "payload.json")) as f:
        key = json.load(f)["sha256"]
    record = os.path.join(folder, f"wire-{key}.json")
    if os.path.exists(record):
        with open(record) as f:
            return json.load(f)
    before, after = _contents(v1), _contents(v2)
    held = {digest for digest, _ in before.values()}
    changed = {}  # digest -> a path that holds it
    for path, (digest, _) in sorted(after.items()):
        if digest not in held:
            changed.setdefault(digest, path)
    compressed = patched = 0
    for path in changed.values():
        new = os.path.join(v2, path)
        alone = _zstd_bytes(new)
        compressed += alone
        old = os.path.join(v1, path)
        patched += (min(alone, _zstd_bytes(new, old)) if path in before else alone)
    wire = {
        "image": os.path.getsize(os.path.join(files, "ZoltaNext.dmg")),
        "index": os.path.getsize(os.path.join(files, "ZoltaNext.tree2")),
        "changed_contents": len(changed),
        "whole_files": sum(after[path][1] for path in changed.values()),
        "compressed_files": compressed,
        "patch_from": patched,
        "files": len(after),
        "bytes": sum(size for _, size in after.values()),
    }
    os.makedirs(folder, exist_ok=True)
    with open(record + ".part", "w") as f:
        json.dump(wire, f)
    os.replace(record + ".part", record)
    return wire

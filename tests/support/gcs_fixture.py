#!/usr/bin/env python3
"""Loopback Google Cloud Storage server for the tests: the JSON API calls the
system uses, served from memory by Flask on 127.0.0.1.

Honest limits: this server follows the documented JSON API, not the real
service. Quotas, rate limits, consistency and propagation delays, IAM
beyond the permission grants described below, TLS
endpoints, object versioning beyond generation numbers, and the exact texts
of the service's error messages stay untested. Without the crcmod module,
crc32c is left out of objects over 4 MiB (pure Python is too slow there:
seconds for each part of a large upload, under the server's lock).

As strict as the service where the tests lean on it:
  - Bearer tokens only from POST /token, after the JWT's RS256 signature
    (a key given with --account EMAIL=PUBLIC.pem), aud (this server's
    /token URL) and exp (at most 1 h after iat, not past) were checked;
    any other token gets 401. Requests without Authorization are served
    (a public bucket) unless the setting require_auth is on.
  - 400 for a non-final resumable chunk that is not a multiple of 256 KiB
    and for compose of more than 32 sources; 412 for ifGenerationMatch (0:
    must not exist), ifMetagenerationMatch and ifGenerationNotMatch on
    writes, 304 for ifGenerationNotMatch on reads; 416 for a range past the
    end; errors as {"error": {"code", "message", "errors": [{"reason"}]}}.

Accounts, projects and permissions (the tavomgr tests). These answers and
their texts follow the documented behaviour as the tests need it and are
unproven against the live service:
  - A token belongs to the account whose JWT it was issued for, with the
    scope asked (cloud-platform or cloud-platform.read-only).
  - GET /v1/projects (Cloud Resource Manager's projects.list) lists the
    projects given to the caller, one a page unless "crm_page_size" says
    otherwise; anonymous callers get 401.
  - buckets.list of a project listed in "list_denied" for the caller: 403
    "<email> does not have storage.buckets.list access to the Google Cloud
    project. ...".
  - GET /storage/v1/b/B/iam/testPermissions: the asked permissions that the
    bucket's "grants" give the caller (its email, "allUsers", and
    "allAuthenticatedUsers" for a signed-in caller); a bucket without grants
    gives a signed-in caller every permission and an anonymous one none.
  - A bucket with grants also serves its object requests only to a caller
    they give the request's permission (storage.objects.list, .get,
    .create, .update or .delete; a rewrite needs .get on its source's
    bucket and .create on its destination's): else 401 for an anonymous
    caller, 403 for a signed-in one. A bucket without grants serves every
    caller; the bucket's own GET and PATCH serve every caller.
  - A "requester_pays" bucket refuses testPermissions, bucket GET and
    every object request (listings, reads, writes, deletes, rewrites into
    or out of it) without userProject (400 "Bucket is a requester pays bucket but no user
    project provided."), and with a userProject for which the caller lacks
    "serviceusage.services.use" (403 "Forbidden").
  - PATCH /storage/v1/b/B changes the labels given (null deletes one).
  POST /__control__/iam {"projects": {EMAIL: [ids]}, "list_denied": {EMAIL: [ids]},
                         "service_usage": {EMAIL: [ids]},
                         "buckets": {NAME: {"grants": {MEMBER: [permissions]}, "requester_pays": true}}}
         merged into the current settings (a reset clears them).
  POST /__control__/account {"email": EMAIL, "public_key": PEM}
         one more account, as --account gives one (kept across resets).

Control (not counted as requests):
  POST   /__control__/fault     {"kind": "status", "status": 503, "retry_after": "1",
                                 "count": 1, "method": "GET", "path": "/o/", "query": "pageToken"}
         kinds: status (answer with the error), delay ("seconds" before the
         first byte), reset (send half the body, then reset the connection),
         short_chunk (a resumable chunk is stored 256 KiB short).
         method, path and query (substrings of the raw URL) narrow the match.
  POST   /__control__/settings  {"token_lifetime": 3600, "rewrite_steps": 1, "require_auth": false}
  POST   /__control__/expire_tokens   every token issued so far is refused from now on
  GET    /__control__/stats     counters since the last reset ("requests", "token_fetches",
                                 "chunks", "compose_calls", "rewrite_calls", "deletes", "faults", "lists", "media_reads",
                                 "user_project:NAME" for requests billed to NAME)
  POST   /__control__/reset     buckets, objects, sessions, faults, settings and counters

Usage: gcs_fixture.py PORT [--account EMAIL=PUBLIC.pem ...] [--tls CERT.pem KEY.pem]
  --tls: serve https with that certificate (the tests' self-signed one)
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from flask import Flask, Response, request
from werkzeug.serving import WSGIRequestHandler

try:
    import crcmod.predefined
    _CRC = crcmod.predefined.mkPredefinedCrcFun("crc-32c")
except ImportError:
    _CRC = None

CHUNK = 262144
MAX_COMPOSE = 32
DEFAULT_SETTINGS = {"token_lifetime": 3600, "rewrite_steps": 1, "require_auth": False, "crm_page_size": 1}
SCOPES = ("https://www.googleapis.com/auth/cloud-platform", "https://www.googleapis.com/auth/cloud-platform.read-only")

app = Flask(__name__)
LOCK = threading.RLock()
PORT = 0
SCHEME = "http"
ACCOUNTS = {}  # client_email -> public key
STATE = {}


def reset_state():
    with LOCK:
        STATE.update(buckets={}, sessions={}, rewrites={}, tokens={}, token_owner={}, faults=[],
                     iam={"projects": {}, "list_denied": {}, "service_usage": {}, "buckets": {}},
                     settings=dict(DEFAULT_SETTINGS), stats={}, generation=int(time.time() * 1e6))


def count(name, n=1):
    with LOCK:
        STATE["stats"][name] = STATE["stats"].get(name, 0) + n


def crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = crc32c_table()


def crc32c(data):
    if _CRC:
        return _CRC(data)
    if len(data) > (4 << 20):
        return None
    c = 0xFFFFFFFF
    t = _TABLE
    for b in data:
        c = t[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def b64(data):
    return base64.b64encode(data).decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def next_generation():
    with LOCK:
        STATE["generation"] += 1
        return STATE["generation"]


def error(status, reason, message, headers=None):
    body = json.dumps({"error": {"code": status, "message": message,
                                 "errors": [{"reason": reason, "message": message, "domain": "global"}]}})
    resp = Response(body, status=status, content_type="application/json; charset=UTF-8")
    for name, value in (headers or {}).items():
        resp.headers[name] = value
    return resp


def reply(doc, status=200):
    return Response(json.dumps(doc), status=status, content_type="application/json; charset=UTF-8")


# ---- faults ---------------------------------------------------------------

def take_fault(kinds):
    raw = request.environ.get("RAW_URI", request.path)
    path, _, query = raw.partition("?")
    with LOCK:
        for i, f in enumerate(STATE["faults"]):
            if f.get("kind") not in kinds:
                continue
            if f.get("method") not in (None, request.method):
                continue
            if f.get("path") and f["path"] not in path:
                continue
            if f.get("query") and f["query"] not in query:
                continue
            f["count"] = f.get("count", 1) - 1
            if f["count"] <= 0:
                STATE["faults"].pop(i)
            count("faults")
            return dict(f)
    return None


def reset_after_half(resp):
    """The response's headers and half its body, then a reset connection;
    an answer without a body is not sent at all."""
    data = resp.get_data()
    sock = request.environ.get("werkzeug.socket")

    def reset():
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.shutdown(socket.SHUT_RDWR)

    if not data:  # no body to break: the answer itself is lost
        reset()
        return Response(status=500)

    def stream():
        yield data[: len(data) // 2]
        reset()

    out = Response(stream(), status=resp.status_code, direct_passthrough=True)
    for name, value in resp.headers.items():
        out.headers[name] = value
    out.headers["Content-Length"] = str(len(data))
    return out


# ---- credentials ----------------------------------------------------------

def check_auth():
    """None when the request may go on, else the 401 reply."""
    header = request.headers.get("Authorization")
    if header is None:
        if STATE["settings"]["require_auth"]:
            return error(401, "required", "Anonymous caller does not have access.")
        return None
    token = header[7:] if header.startswith("Bearer ") else ""
    with LOCK:
        expiry = STATE["tokens"].get(token)
    if expiry is None or expiry < time.time():
        return error(401, "authError", "Invalid Credentials")
    return None


def caller():
    """The account of the request's token; None for an anonymous request."""
    header = request.headers.get("Authorization", "")
    with LOCK:
        return STATE["token_owner"].get(header[7:]) if header.startswith("Bearer ") else None


def token_endpoint():
    count("token_fetches")
    form = urllib.parse.parse_qs(request.get_data(as_text=True))
    if form.get("grant_type", [""])[0] != "urn:ietf:params:oauth:grant-type:jwt-bearer":
        return Response(json.dumps({"error": "unsupported_grant_type"}), 400, content_type="application/json")

    def refuse(why):
        return Response(json.dumps({"error": "invalid_grant", "error_description": why}), 400,
                        content_type="application/json")
    try:
        head64, claims64, sig64 = form.get("assertion", [""])[0].split(".")
        head = json.loads(b64url_decode(head64))
        claims = json.loads(b64url_decode(claims64))
    except ValueError:
        return refuse("Invalid JWT.")
    if head.get("alg") != "RS256":
        return refuse("Invalid JWT: alg must be RS256.")
    key = ACCOUNTS.get(claims.get("iss"))
    if key is None:
        return refuse("Invalid issuer.")
    try:
        key.verify(b64url_decode(sig64), (head64 + "." + claims64).encode(), padding.PKCS1v15(), hashes.SHA256())
    except Exception:  # InvalidSignature, or a signature of the wrong size
        return refuse("Invalid JWT Signature.")
    now = time.time()
    if claims.get("aud") != "%s://127.0.0.1:%d/token" % (SCHEME, PORT):
        return refuse("Invalid JWT: aud.")
    iat, exp = claims.get("iat", 0), claims.get("exp", 0)
    if exp - iat > 3600 or exp < now or iat > now + 300:
        return refuse("Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe.")
    if not any(scope in claims.get("scope", "").split() for scope in SCOPES):
        return refuse("Invalid JWT: scope.")
    lifetime = STATE["settings"]["token_lifetime"]
    token = "ya29.fixture-" + b64(os.urandom(18)).replace("/", "_").replace("+", "-")
    with LOCK:
        STATE["tokens"][token] = now + lifetime
        STATE["token_owner"][token] = claims.get("iss")
    return reply({"access_token": token, "expires_in": lifetime, "token_type": "Bearer"})


# ---- resources ------------------------------------------------------------

def object_resource(bucket, name, o, projection="noAcl"):
    if o.get("crc") is None and "crc_done" not in o:
        o["crc"] = crc32c(o["data"])
        o["crc_done"] = True
    r = {"kind": "storage#object", "id": "%s/%s/%d" % (bucket, name, o["generation"]), "name": name,
         "bucket": bucket, "generation": str(o["generation"]), "metageneration": str(o["metageneration"]),
         "size": str(len(o["data"])), "timeCreated": rfc3339(o["created"]), "updated": rfc3339(o["updated"]),
         "storageClass": o["meta"].get("storageClass", "STANDARD"),
         "etag": b64(hashlib.md5(b"%d/%d" % (o["generation"], o["metageneration"])).digest())}
    for key in ("contentType", "contentEncoding", "contentDisposition", "contentLanguage", "cacheControl",
                "metadata", "eventBasedHold"):
        if key in o["meta"]:
            r[key] = o["meta"][key]
    r.setdefault("contentType", "application/octet-stream")
    if o.get("component_count"):
        r["componentCount"] = o["component_count"]
    else:
        r["md5Hash"] = md5_of(o)
    if o["crc"] is not None:
        r["crc32c"] = b64(struct.pack(">I", o["crc"]))
    if o.get("kms"):
        r["kmsKeyName"] = o["kms"]
    if o.get("key_sha256"):
        r["customerEncryption"] = {"encryptionAlgorithm": "AES256", "keySha256": o["key_sha256"]}
    if projection == "full":
        r["acl"] = [{"entity": "project-owners-fixture", "role": "OWNER"}] + o["meta"].get("acl", [])
        r["owner"] = {"entity": "project-owners-fixture"}
    return r


WRITABLE = ("contentType", "contentEncoding", "contentDisposition", "contentLanguage", "cacheControl",
            "storageClass", "metadata", "eventBasedHold", "acl")


def writable(doc):
    return {k: v for k, v in (doc or {}).items() if k in WRITABLE}


def customer_key(prefix="x-goog-encryption-"):
    """(sha256, None) for a well-formed key, (None, None) without one, (None, reply) when it is bad."""
    key = request.headers.get(prefix + "key")
    if key is None:
        return None, None
    digest = request.headers.get(prefix + "key-sha256", "")
    try:
        raw = base64.b64decode(key, validate=True)
    except ValueError:
        return None, error(400, "customerEncryptionKeyFormatIsInvalid", "Invalid encryption key.")
    if request.headers.get(prefix + "algorithm") != "AES256" or len(raw) != 32:
        return None, error(400, "customerEncryptionAlgorithmIsInvalid", "Invalid encryption key or algorithm.")
    if b64(hashlib.sha256(raw).digest()) != digest:
        return None, error(400, "customerEncryptionKeySha256IsInvalid", "The key's SHA-256 does not match.")
    return digest, None


def check_key(o, prefix="x-goog-encryption-"):
    digest, bad = customer_key(prefix)
    if bad:
        return bad
    if o.get("key_sha256") and digest != o["key_sha256"]:
        return error(400, "resourceIsEncryptedWithCustomerEncryptionKey",
                     "The target object is encrypted by a customer-supplied encryption key.")
    if not o.get("key_sha256") and digest:
        return error(400, "resourceNotEncryptedWithCustomerEncryptionKey",
                     "The target object is not encrypted by a customer-supplied encryption key.")
    return None


def preconditions(existing, read=False, args=None):
    args = request.args if args is None else args
    gen = existing["generation"] if existing else 0
    if "ifGenerationMatch" in args and int(args["ifGenerationMatch"]) != gen:
        return error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
    if "ifMetagenerationMatch" in args and (not existing or
                                            int(args["ifMetagenerationMatch"]) != existing["metageneration"]):
        return error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
    if "ifGenerationNotMatch" in args and int(args["ifGenerationNotMatch"]) == gen:
        if read:
            return Response(status=304)
        return error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
    return None


def bucket_or_404(name):
    b = STATE["buckets"].get(name)
    if b is None:
        return None, error(404, "notFound", "The specified bucket does not exist.")
    return b, None


def object_or_404(bucket, name):
    b, bad = bucket_or_404(bucket)
    if bad:
        return None, bad
    o = b["objects"].get(name)
    if o is None or ("generation" in request.args and int(request.args["generation"]) != o["generation"]):
        return None, error(404, "notFound", "No such object: %s/%s" % (bucket, name))
    return o, None


def store(bucket, name, data, meta, key_sha256=None, kms=None, component_count=0):
    now = time.time()
    o = {"data": bytes(data), "generation": next_generation(), "metageneration": 1, "meta": writable(meta),
         "created": now, "updated": now, "key_sha256": key_sha256, "kms": kms, "component_count": component_count,
         "crc": None}
    STATE["buckets"][bucket]["objects"][name] = o
    return o


# ---- buckets --------------------------------------------------------------

def bucket_resource(name, b):
    return {"kind": "storage#bucket", "id": name, "name": name, "timeCreated": rfc3339(b["created"]),
            "location": "US", "storageClass": "STANDARD", "labels": b["labels"],
            "projectNumber": "123456789"}


def buckets_insert():
    doc = request.get_json(force=True, silent=True) or {}
    name = doc.get("name", "")
    if not name:
        return error(400, "invalid", "Empty bucket name.")
    if name in STATE["buckets"]:
        return error(409, "conflict", "The requested bucket name is not available.")
    STATE["buckets"][name] = {"created": time.time(), "labels": doc.get("labels", {}), "objects": {},
                              "project": request.args.get("project", "")}
    return reply(bucket_resource(name, STATE["buckets"][name]))


def buckets_list():
    project = request.args.get("project")
    if not project:
        return error(400, "required", "Required parameter: project")
    email = caller()
    if project in STATE["iam"]["list_denied"].get(email, []):
        return error(403, "forbidden", "%s does not have storage.buckets.list access to the Google Cloud project. "
                     "Permission 'storage.buckets.list' denied on resource (or it may not exist)." % email)
    names = sorted(n for n, b in STATE["buckets"].items() if b["project"] == project)
    return reply(page_of([(n, ("b", n)) for n in names], lambda e: bucket_resource(e[0], STATE["buckets"][e[0]]),
                         "items", None))


def page_of(entries, render, items_key, prefixes_key):
    """One page of (name, entry) pairs sorted by name: maxResults counts every entry."""
    token = request.args.get("pageToken")
    after = b64url_decode(token).decode() if token else None
    if after is not None:
        entries = [e for e in entries if e[0] > after]
    limit = int(request.args.get("maxResults", "1000") or 1000)
    page, rest = entries[:limit], entries[limit:]
    out = {"kind": "storage#objects" if prefixes_key else "storage#buckets"}
    items = [render(e) for e in page if e[1][0] != "p"]
    if items:
        out[items_key] = items
    prefixes = [e[0] for e in page if e[1][0] == "p"]
    if prefixes_key and prefixes:
        out[prefixes_key] = prefixes
    if rest:
        out["nextPageToken"] = base64.urlsafe_b64encode(page[-1][0].encode()).decode()
    return out


# ---- objects --------------------------------------------------------------

def objects_list(bucket):
    count("lists")
    b, bad = bucket_or_404(bucket)
    if bad:
        return bad
    prefix = request.args.get("prefix", "")
    delimiter = request.args.get("delimiter", "")
    seen = {}
    for name in b["objects"]:
        if not name.startswith(prefix):
            continue
        rest = name[len(prefix):]
        if delimiter and delimiter in rest:
            p = prefix + rest[: rest.index(delimiter) + len(delimiter)]
            seen[p] = ("p", p)
        else:
            seen[name] = ("o", name)
    # Python compares str by code point, which is the byte order of UTF-8.
    entries = sorted(seen.items())
    projection = request.args.get("projection", "noAcl")
    return reply(page_of(entries, lambda e: object_resource(bucket, e[1][1], b["objects"][e[1][1]], projection),
                         "items", "prefixes"))


def md5_of(o):
    """The object's MD5 in Base64, computed once: a stored object's data never
    changes, and hashing a large object on every ranged read would make the
    server, not the client, the measure of a benchmark."""
    if "md5_b64" not in o:
        o["md5_b64"] = b64(hashlib.md5(o["data"]).digest())
    return o["md5_b64"]


def object_get(bucket, name, media):
    o, bad = object_or_404(bucket, name)
    if bad:
        return bad
    bad = preconditions(o, read=True)
    if bad:
        return bad
    if not media:
        return reply(object_resource(bucket, name, o, request.args.get("projection", "noAcl")))
    bad = check_key(o)
    if bad:
        return bad
    count("media_reads")
    data, size = o["data"], len(o["data"])
    headers = {"x-goog-generation": str(o["generation"]), "x-goog-metageneration": str(o["metageneration"]),
               "x-goog-stored-content-length": str(size),
               "x-goog-hash": "md5=" + md5_of(o),
               "Content-Type": o["meta"].get("contentType", "application/octet-stream")}
    rng = request.headers.get("Range")
    status = 200
    if rng and rng.startswith("bytes="):
        first, _, last = rng[6:].partition("-")
        if first == "":
            begin, end = max(0, size - int(last)), size - 1
        else:
            begin, end = int(first), (int(last) if last else size - 1)
        if begin >= size:
            return error(416, "requestedRangeNotSatisfiable", "Request range not satisfiable",
                         {"Content-Range": "bytes */%d" % size})
        end = min(end, size - 1)
        headers["Content-Range"] = "bytes %d-%d/%d" % (begin, end, size)
        data, status = data[begin: end + 1], 206
    resp = Response(data, status=status)
    for k, v in headers.items():
        resp.headers[k] = v
    return resp


def object_update(bucket, name, patch):
    o, bad = object_or_404(bucket, name)
    if bad:
        return bad
    bad = preconditions(o)
    if bad:
        return bad
    doc = request.get_json(force=True, silent=True) or {}
    if patch:
        for k, v in writable(doc).items():
            if k == "metadata" and isinstance(v, dict):
                merged = dict(o["meta"].get("metadata", {}))
                for mk, mv in v.items():
                    if mv is None:
                        merged.pop(mk, None)
                    else:
                        merged[mk] = mv
                o["meta"]["metadata"] = merged
            elif v is None:
                o["meta"].pop(k, None)
            else:
                o["meta"][k] = v
    else:
        o["meta"] = writable(doc)
    o["metageneration"] += 1
    o["updated"] = time.time()
    return reply(object_resource(bucket, name, o, "full"))


def object_delete(bucket, name):
    o, bad = object_or_404(bucket, name)
    if bad:
        return bad
    bad = preconditions(o)
    if bad:
        return bad
    count("deletes")
    del STATE["buckets"][bucket]["objects"][name]
    return Response(status=204)


def object_compose(bucket, name):
    count("compose_calls")
    b, bad = bucket_or_404(bucket)
    if bad:
        return bad
    doc = request.get_json(force=True, silent=True) or {}
    sources = doc.get("sourceObjects", [])
    if not sources:
        return error(400, "required", "Required: sourceObjects")
    if len(sources) > MAX_COMPOSE:
        return error(400, "invalid", "The number of source components provided (%d) exceeds the maximum (32)"
                     % len(sources))
    digest, bad = customer_key()
    if bad:
        return bad
    data, components = b"", 0
    for s in sources:
        o = b["objects"].get(s.get("name"))
        if o is None or ("generation" in s and int(s["generation"]) != o["generation"]):
            return error(404, "notFound", "Object %s not found." % s.get("name"))
        pre = s.get("objectPreconditions", {})
        if "ifGenerationMatch" in pre and int(pre["ifGenerationMatch"]) != o["generation"]:
            return error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")
        if o.get("key_sha256") != digest:
            return error(400, "resourceIsEncryptedWithCustomerEncryptionKey", "Source key mismatch.")
        data += o["data"]
        components += o["component_count"] or 1
    bad = preconditions(b["objects"].get(name))
    if bad:
        return bad
    o = store(bucket, name, data, doc.get("destination"), digest, request.args.get("kmsKeyName"), components)
    return reply(object_resource(bucket, name, o))


def object_rewrite(bucket, name, dst_bucket, dst_name):
    count("rewrite_calls")
    src, bad = object_or_404(bucket, name)
    if bad:
        return bad
    if "sourceGeneration" in request.args and int(request.args["sourceGeneration"]) != src["generation"]:
        return error(404, "notFound", "No such object: %s/%s" % (bucket, name))
    db, bad = bucket_or_404(dst_bucket)
    if bad:
        return bad
    bad = check_key(src, "x-goog-copy-source-encryption-")
    if bad:
        return bad
    digest, bad = customer_key()
    if bad:
        return bad
    token = request.args.get("rewriteToken")
    with LOCK:
        if token:
            left = STATE["rewrites"].pop(token, None)
            if left is None:
                return error(400, "invalid", "Invalid rewrite token.")
        else:
            left = STATE["settings"]["rewrite_steps"]
        left -= 1
        size = len(src["data"])
        if left > 0:
            token = "rw-" + b64(os.urandom(12)).replace("/", "_").replace("+", "-")
            STATE["rewrites"][token] = left
            done = size * (STATE["settings"]["rewrite_steps"] - left) // STATE["settings"]["rewrite_steps"]
            return reply({"kind": "storage#rewriteResponse", "totalBytesRewritten": str(done),
                          "objectSize": str(size), "done": False, "rewriteToken": token})
    bad = preconditions(db["objects"].get(dst_name))
    if bad:
        return bad
    doc = request.get_json(force=True, silent=True) or {}
    meta = writable(doc) if writable(doc) else dict(src["meta"])
    o = store(dst_bucket, dst_name, src["data"], meta, digest, request.args.get("destinationKmsKeyName"),
              src["component_count"])
    return reply({"kind": "storage#rewriteResponse", "totalBytesRewritten": str(size), "objectSize": str(size),
                  "done": True, "resource": object_resource(dst_bucket, dst_name, o)})


# ---- uploads --------------------------------------------------------------

def split_multipart(body, content_type):
    boundary = content_type.split("boundary=", 1)[1].strip().strip('"').encode()
    parts = body.split(b"--" + boundary)
    out = []
    for part in parts[1:]:
        if part.startswith(b"--"):
            break
        head, _, content = part.partition(b"\r\n\r\n")
        out.append(content[:-2] if content.endswith(b"\r\n") else content)
    return out


def upload_insert(bucket):
    b, bad = bucket_or_404(bucket)
    if bad:
        return bad
    kind = request.args.get("uploadType", "media")
    digest, bad = customer_key()
    if bad:
        return bad
    kms = request.args.get("kmsKeyName")
    if kind == "resumable":
        doc = request.get_json(force=True, silent=True) or {}
        name = request.args.get("name") or doc.get("name", "")
        sid = b64(os.urandom(15)).replace("/", "_").replace("+", "-")
        STATE["sessions"][sid] = {"bucket": bucket, "name": name, "meta": doc, "data": bytearray(),
                                  "key": digest, "kms": kms, "args": dict(request.args), "done": None}
        resp = Response(status=200)
        resp.headers["Location"] = "%s://127.0.0.1:%d/upload/storage/v1/b/%s/o?uploadType=resumable&upload_id=%s" % (
            SCHEME, PORT, urllib.parse.quote(bucket, safe=""), sid)
        return resp
    body = request.get_data()
    if kind == "multipart":
        parts = split_multipart(body, request.headers.get("Content-Type", ""))
        if len(parts) != 2:
            return error(400, "invalid", "A multipart upload has a metadata part and a media part.")
        meta = json.loads(parts[0])
        data = parts[1]
        name = meta.get("name", "")
    else:
        meta = {"contentType": request.headers.get("Content-Type", "application/octet-stream")}
        data = body
        name = request.args.get("name", "")
    if not name:
        return error(400, "required", "Required: name")
    bad = preconditions(b["objects"].get(name))
    if bad:
        return bad
    o = store(bucket, name, data, meta, digest, kms)
    return reply(object_resource(bucket, name, o))


def upload_session(sid):
    s = STATE["sessions"].get(sid)
    if s is None:
        return error(404, "notFound", "No such upload session.")
    if s.get("cancelled"):
        return error(410, "gone", "The upload session was cancelled.")
    if request.method == "DELETE":
        s["cancelled"] = True
        return error(499, "clientClosedRequest", "Upload cancelled.")
    count("chunks")
    digest, bad = customer_key()
    if bad:
        return bad
    if digest != s["key"]:
        return error(400, "invalid", "The encryption key does not match the session's.")
    if s["done"] is not None:
        return reply(object_resource(s["bucket"], s["name"], s["done"]))
    rng = request.headers.get("Content-Range", "")
    data = request.get_data()
    if not rng.startswith("bytes "):
        return error(400, "invalid", "Content-Range is required.")
    span, _, total = rng[6:].partition("/")
    total = None if total == "*" else int(total)
    committed = len(s["data"])
    if span != "*":
        first, _, last = span.partition("-")
        first, last = int(first), int(last)
        if last - first + 1 != len(data):
            return error(400, "invalid", "The chunk's length does not match its Content-Range.")
        if total is None and len(data) % CHUNK:
            return error(400, "invalid", "Invalid request. The number of bytes uploaded is required to be equal or "
                         "greater than 262144, except for the final request, and it must be a multiple of 262144.")
        if first > committed:
            return error(400, "invalid", "The chunk starts after the bytes the session holds.")
        fresh = data[committed - first:]
        if total is None and take_fault({"short_chunk"}):
            fresh = fresh[: max(0, len(fresh) - CHUNK)]
        s["data"] += fresh
    if total is not None and len(s["data"]) == total:
        b, bad = bucket_or_404(s["bucket"])
        if bad:
            return bad
        bad = preconditions(b["objects"].get(s["name"]), args=s["args"])
        if bad:
            return bad
        s["done"] = store(s["bucket"], s["name"], s["data"], s["meta"], s["key"], s["kms"])
        s["data"] = bytearray()  # the object holds the bytes now
        return reply(object_resource(s["bucket"], s["name"], s["done"]))
    if total is not None and len(s["data"]) > total:
        return error(400, "invalid", "More bytes than the total size.")
    resp = Response(status=308)
    if s["data"]:
        resp.headers["Range"] = "bytes=0-%d" % (len(s["data"]) - 1)
    return resp


# ---- accounts, projects and permissions ------------------------------------

def projects_list():
    email = caller()
    if email is None:
        return error(401, "required", "Request is missing required authentication credential.")
    ids = STATE["iam"]["projects"].get(email, [])
    size = int(STATE["settings"]["crm_page_size"])
    start = int(request.args.get("pageToken") or 0)
    doc = {"projects": [{"projectId": p, "lifecycleState": "ACTIVE"} for p in ids[start:start + size]]}
    if start + size < len(ids):
        doc["nextPageToken"] = str(start + size)
    return reply(doc)


def requester_pays_refusal(name):
    """The refusal of a requester-pays bucket's request, or None."""
    if not STATE["iam"]["buckets"].get(name, {}).get("requester_pays"):
        return None
    project = request.args.get("userProject")
    if not project:
        return error(400, "required", "Bucket is a requester pays bucket but no user project provided.")
    if project not in STATE["iam"]["service_usage"].get(caller(), []):
        return error(403, "forbidden", "Forbidden")
    return None


def grant_refusal(name, permission):
    """The refusal of a request that needs permission on a bucket with grants, or None."""
    grants = STATE["iam"]["buckets"].get(name, {}).get("grants")
    if grants is None or name not in STATE["buckets"]:
        return None
    email = caller()
    members = ["allUsers"] + ([email, "allAuthenticatedUsers"] if email else [])
    if any(permission in grants.get(m, []) for m in members):
        return None
    if not email:
        return error(401, "required", "Anonymous caller does not have %s access." % permission)
    return error(403, "forbidden", "%s does not have %s access." % (email, permission))


OBJECT_PERMISSIONS = {"GET": "storage.objects.get", "PUT": "storage.objects.update",
                      "PATCH": "storage.objects.update", "DELETE": "storage.objects.delete"}


def object_request_refusal(s, m):
    """The refusal of an object request (s: the segments after /storage/v1/b) by bucket grants, or None."""
    if len(s) == 2:
        return grant_refusal(s[0], "storage.objects.list" if m == "GET" else "storage.objects.create")
    if len(s) == 3:
        return grant_refusal(s[0], OBJECT_PERMISSIONS.get(m, "storage.objects.get"))
    if len(s) == 4:  # compose
        return grant_refusal(s[0], "storage.objects.create")
    if len(s) == 8:  # rewrite
        return grant_refusal(s[0], "storage.objects.get") or grant_refusal(s[5], "storage.objects.create")
    return None


def bucket_test_permissions(name):
    _, bad = bucket_or_404(name)
    if bad:
        return bad
    refused = requester_pays_refusal(name)
    if refused:
        return refused
    asked = request.args.getlist("permissions")
    email = caller()
    grants = STATE["iam"]["buckets"].get(name, {}).get("grants")
    if grants is None:
        held = set(asked) if email else set()
    else:
        members = ["allUsers"] + ([email, "allAuthenticatedUsers"] if email else [])
        held = {p for m in members for p in grants.get(m, [])}
    doc = {"kind": "storage#testIamPermissionsResponse"}
    granted = [p for p in asked if p in held]
    if granted:
        doc["permissions"] = granted
    return reply(doc)


def bucket_patch(name):
    b, bad = bucket_or_404(name)
    if bad:
        return bad
    doc = request.get_json(force=True, silent=True) or {}
    for key, value in (doc.get("labels") or {}).items():
        if value is None:
            b["labels"].pop(key, None)
        else:
            b["labels"][key] = value
    return reply(bucket_resource(name, b))


# ---- dispatch -------------------------------------------------------------

def control(action):
    with LOCK:
        if action == "fault" and request.method == "POST":
            STATE["faults"].append(request.get_json(force=True))
        elif action == "settings" and request.method == "POST":
            STATE["settings"].update(request.get_json(force=True))
        elif action == "iam" and request.method == "POST":
            for key, value in request.get_json(force=True).items():
                STATE["iam"][key].update(value)
        elif action == "account" and request.method == "POST":
            doc = request.get_json(force=True)
            ACCOUNTS[doc["email"]] = serialization.load_pem_public_key(doc["public_key"].encode())
        elif action == "expire_tokens":
            STATE["tokens"].clear()
        elif action == "reset":
            reset_state()
        return reply(STATE["stats"])


def route(segments):
    m = request.method
    if segments == ["token"] and m == "POST":
        return token_endpoint()
    denied = check_auth()
    if denied:
        return denied
    if segments[:3] == ["upload", "storage", "v1"]:
        if len(segments) == 6 and segments[3] == "b" and segments[5] == "o":
            refused = requester_pays_refusal(segments[4]) or grant_refusal(segments[4], "storage.objects.create")
            if refused:
                return refused
            if "upload_id" in request.args:
                return upload_session(request.args["upload_id"])
            if m == "POST":
                return upload_insert(segments[4])
        return error(404, "notFound", "Not Found")
    if segments == ["v1", "projects"] and m == "GET":
        return projects_list()
    media = segments[:1] == ["download"]
    if media:
        segments = segments[1:]
    if segments[:3] != ["storage", "v1", "b"]:
        return error(404, "notFound", "Not Found")
    s = segments[3:]
    if not s:
        return buckets_insert() if m == "POST" else buckets_list()
    if len(s) == 1 and m == "GET":
        b, bad = bucket_or_404(s[0])
        return bad or requester_pays_refusal(s[0]) or reply(bucket_resource(s[0], b))
    if len(s) == 1 and m == "PATCH":
        return bucket_patch(s[0])
    if len(s) == 3 and s[1:] == ["iam", "testPermissions"] and m == "GET":
        return bucket_test_permissions(s[0])
    if len(s) >= 2 and s[1] == "o":
        refused = (requester_pays_refusal(s[0]) or (len(s) == 8 and requester_pays_refusal(s[5])) or
                   object_request_refusal(s, m))
        if refused:
            return refused
    if len(s) == 2 and s[1] == "o" and m == "GET":
        return objects_list(s[0])
    if len(s) == 3 and s[1] == "o":
        if m == "GET":
            return object_get(s[0], s[2], media or request.args.get("alt") == "media")
        if m in ("PUT", "PATCH"):
            return object_update(s[0], s[2], m == "PATCH")
        if m == "DELETE":
            return object_delete(s[0], s[2])
    if len(s) == 4 and s[1] == "o" and s[3] == "compose" and m == "POST":
        return object_compose(s[0], s[2])
    if len(s) == 8 and s[1] == "o" and s[3] == "rewriteTo" and s[4] == "b" and s[6] == "o" and m == "POST":
        return object_rewrite(s[0], s[2], s[5], s[7])
    return error(404, "notFound", "Not Found")


@app.route("/", defaults={"_p": ""}, methods=["GET", "PUT", "POST", "DELETE", "PATCH"])
@app.route("/<path:_p>", methods=["GET", "PUT", "POST", "DELETE", "PATCH"])
def dispatch(_p):
    # Routing works on the raw path: an object name is one segment in which
    # "/" arrives as %2F, so it must be split before it is decoded.
    raw = request.environ.get("RAW_URI", request.path).split("?", 1)[0]
    segments = [urllib.parse.unquote(x, errors="surrogateescape") for x in raw.strip("/").split("/")]
    if segments[:1] == ["__control__"]:
        return control(segments[1] if len(segments) > 1 else "")
    count("requests")
    if "userProject" in request.args:
        count("user_project:" + request.args["userProject"])
    fault = take_fault({"status", "delay", "reset"})
    if fault and fault["kind"] == "status":
        status = int(fault.get("status", 503))
        headers = {"Retry-After": str(fault["retry_after"])} if "retry_after" in fault else {}
        request.get_data()  # a reply before the body is read would break the connection
        return error(status, {429: "rateLimitExceeded", 503: "backendError"}.get(status, "backendError"),
                     "injected", headers)
    if fault and fault["kind"] == "delay":
        time.sleep(float(fault.get("seconds", 1)))
    # The body is read (and kept for the handlers) before the lock, so that
    # uploads overlap as on the service: one slow sender holds up no other.
    request.get_data()
    with LOCK:
        resp = route(segments)
    if fault and fault["kind"] == "reset":
        return reset_after_half(resp)
    return resp


def main():
    global PORT, SCHEME
    PORT = int(sys.argv[1])
    args = sys.argv[2:]
    tls = None
    while args:
        if args[0] == "--tls" and len(args) > 2:
            tls = (args[1], args[2])
            SCHEME = "https"
            args = args[3:]
            continue
        if args[0] == "--account" and len(args) > 1:
            email, _, path = args[1].partition("=")
            with open(path, "rb") as f:
                ACCOUNTS[email] = serialization.load_pem_public_key(f.read())
            args = args[2:]
        else:
            sys.exit("unknown argument: " + args[0])
    reset_state()
    WSGIRequestHandler.protocol_version = "HTTP/1.1"  # keep-alive between requests
    app.run(host="127.0.0.1", port=PORT, threaded=True, ssl_context=tls)


if __name__ == "__main__":
    main()

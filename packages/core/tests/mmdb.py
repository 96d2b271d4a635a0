"""A tiny writer of MaxMind-format country databases (IPv4 tree, 24-bit records), enough for
the country lookups the daemon makes: each network maps to {"country": {"iso_code": CC}}."""

import ipaddress


def _ctrl(kind, size):
    assert size < 29
    return bytes([(kind << 5) | size]) if kind <= 7 else bytes([size, kind - 7])


def _uint(kind, n):
    b = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return _ctrl(kind, len(b)) + b


def _enc(v):
    if isinstance(v, str):
        b = v.encode()
        return _ctrl(2, len(b)) + b
    if isinstance(v, dict):
        return _ctrl(7, len(v)) + b"".join(_enc(k) + _enc(x) for k, x in v.items())
    if isinstance(v, list):
        return _ctrl(11, len(v)) + b"".join(_enc(x) for x in v)
    kind, n = v  # ("u16" | "u32" | "u64", value)
    return _uint({"u16": 5, "u32": 6, "u64": 9}[kind], n)


def build(networks):
    """networks: [("127.0.0.0/24", "CN"), ...] (IPv4, not overlapping) -> database bytes."""
    nodes = [[None, None]]
    offsets, data = {}, b""
    for net, cc in networks:
        if cc not in offsets:
            offsets[cc] = len(data)
            data += _enc({"country": {"iso_code": cc}})
        n = ipaddress.ip_network(net)
        ip, bits = int(n.network_address), n.prefixlen
        node = 0
        for i in range(bits):
            b = (ip >> (31 - i)) & 1
            if i == bits - 1:
                nodes[node][b] = ("data", offsets[cc])
            else:
                if not isinstance(nodes[node][b], int):
                    nodes.append([None, None])
                    nodes[node][b] = len(nodes) - 1
                node = nodes[node][b]
    count = len(nodes)

    def record(r):
        if r is None:
            return count
        if isinstance(r, int):
            return r
        return count + 16 + r[1]

    tree = b"".join(record(l).to_bytes(3, "big") + record(r).to_bytes(3, "big") for l, r in nodes)
    meta = _enc({"node_count": ("u32", count), "record_size": ("u16", 24), "ip_version": ("u16", 4),
                 "database_type": "Test-Country", "languages": ["en"],
                 "binary_format_major_version": ("u16", 2), "binary_format_minor_version": ("u16", 0),
                 "build_epoch": ("u64", 1700000000), "description": {"en": "test"}})
    return tree + b"\0" * 16 + data + b"\xab\xcd\xefMaxMind.com" + meta


if __name__ == "__main__":
    import sys
    sys.stdout.buffer.write(build([("127.0.0.0/24", "CN")]))

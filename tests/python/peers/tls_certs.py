"""Writes a throwaway certificate authority and a server certificate signed by it.

Usage: python tls_certs.py DIR
Creates DIR/ca.pem (the authority, for SSL_CERT_FILE), DIR/server.pem (certificate chain)
and DIR/server.key for the names 127.0.0.1 and localhost, then prints DIR.
"""

import os
import sys

import trustme


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    ca.cert_pem.write_to_path(os.path.join(out, "ca.pem"))
    cert.private_key_pem.write_to_path(os.path.join(out, "server.key"))
    with open(os.path.join(out, "server.pem"), "wb") as f:
        for blob in cert.cert_chain_pems:
            f.write(blob.bytes())
    print(out, flush=True)


if __name__ == "__main__":
    main()

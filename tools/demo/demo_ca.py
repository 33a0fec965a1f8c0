"""The demo backend's own certificate authority and its server certificate for 127.0.0.1 and
localhost, made once into the run folder and kept, so that a device stored by an earlier run still
trusts the backend it registered with. Written as root under `sudo make run`: the folder is entered
by a descriptor and no file is read or written through a link (root_files)."""
import datetime
import os
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress

import root_files


def _key_bytes(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def ensure_ca(directory, dir_fd=None):
    """(ca.pem, server.pem, server.key) in `directory`, made on the first call only. With `dir_fd`,
    `directory`'s last name is taken relative to that folder's descriptor; its files are only ever
    reached through a descriptor of `directory` itself."""
    d = pathlib.Path(directory)
    names = ("ca.pem", "server.pem", "server.key")
    where = d.name if dir_fd is not None else d
    root_files.make_dir(where, 0o755, dir_fd=dir_fd)
    fd = root_files.open_dir(where, dir_fd=dir_fd)
    try:
        if not all(root_files.read_file(name, dir_fd=fd) is not None for name in names):
            _make(fd)
    finally:
        os.close(fd)
    return tuple(d / name for name in names)


def _make(fd):
    """Makes the CA and the server's certificate and key into the folder `fd`."""
    now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tarnwick demo backend CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            # Within the 398 days that TLS clients accept for a server certificate.
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=397))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))

    # The CA's key is not kept: the server certificate is made once, and nothing else is signed.
    root_files.write_file("server.key", _key_bytes(key), 0o600, dir_fd=fd)
    root_files.write_file("server.pem", cert.public_bytes(serialization.Encoding.PEM), 0o644, dir_fd=fd)
    root_files.write_file("ca.pem", ca.public_bytes(serialization.Encoding.PEM), 0o644, dir_fd=fd)

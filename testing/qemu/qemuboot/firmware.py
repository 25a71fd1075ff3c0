"""OVMF firmware files and Debian's Secure Boot test key.

Debian's OVMF_VARS_4M.snakeoil.fd enrols the snakeoil key below as platform
and key-exchange key and in db; images signed with it run under Secure
Boot, unsigned ones are refused. The key is a published test key (its
passphrase, "snakeoil", is in Debian's README of the package): it proves
the plumbing and protects nothing. sbsign cannot take a passphrase, so the
key is opened once per boot into the boot's private folder (mode 0600).
"""

import os
import shutil

from .tools import RunnerError, run_tool

OVMF_DIR = "/usr/share/OVMF"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"


def _need(path):
    if not os.path.exists(path):
        raise RunnerError(f"{path} is missing (install the ovmf package)")
    return path


def ovmf_files(secure_boot):
    """(code, variable template) of the 4 MiB OVMF build."""
    if secure_boot:
        return (_need(os.path.join(OVMF_DIR, "OVMF_CODE_4M.secboot.fd")),
                _need(os.path.join(OVMF_DIR, "OVMF_VARS_4M.snakeoil.fd")))
    return (_need(os.path.join(OVMF_DIR, "OVMF_CODE_4M.fd")), _need(os.path.join(OVMF_DIR, "OVMF_VARS_4M.fd")))


def ovmf_args(workdir, secure_boot):
    """QEMU arguments for OVMF with a private, writable copy of the variable
    store (boot entries written in one run stay for the next run of the
    same boot)."""
    code, template = ovmf_files(secure_boot)
    variables = os.path.join(workdir, "ovmf-vars.fd")
    if not os.path.exists(variables):
        shutil.copyfile(template, variables)
    args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
    if secure_boot:
        # The Secure Boot build keeps its variables behind SMM.
        args += ["-global", "driver=cfi.pflash01,property=secure,value=on",
                 "-global", "ICH9-LPC.disable_s3=1"]
    return args


def _open_test_key(workdir):
    key = os.path.join(workdir, "snakeoil-key.pem")
    if not os.path.exists(key):
        os.close(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        run_tool(["openssl", "pkey", "-in", _need(SNAKEOIL_KEY), "-passin", f"pass:{SNAKEOIL_PASSPHRASE}",
                  "-out", key], "opening the Secure Boot test key")
    return key


def sign_with_test_key(source, output, workdir):
    """Signs a PE image with the test key enrolled in the snakeoil store."""
    key = _open_test_key(workdir)
    run_tool(["sbsign", "--key", key, "--cert", _need(SNAKEOIL_CERT), "--output", output, source],
             f"signing {os.path.basename(source)}")
    return output

"""Device files are TOML: read by tomllib (Python 3.11) or, before it,
Debian's python3-tomli, which is the same parser."""
try:
    import tomllib as _toml
except ImportError:  # Python 3.9 and 3.10
    try:
        import tomli as _toml
    except ImportError:
        _toml = None

# Why a device file cannot be read here, or "".
MISSING = "" if _toml else (
    "device files need Python 3.11's tomllib or, before 3.11, Debian's "
    "python3-tomli (apt-get install python3-tomli); everything else works without")
DecodeError = _toml.TOMLDecodeError if _toml else ValueError


def loads(text):
    return _toml.loads(text)

"""What the fuzz targets share: loading a module built with coverage instrumentation, and comparing answers."""

import ctypes
import importlib.util
import math
import os
import sysconfig

import atheris


def load_instrumented(path, name):
    """Loads the extension module at `path` once libFuzzer runs.

    The module's coverage hooks resolve against the libFuzzer inside atheris, which atheris loads privately
    when fuzzing starts: it is made global first, so this must be called from inside the fuzz target.
    """
    core = os.path.join(os.path.dirname(atheris.__file__), "core_with_libfuzzer" + sysconfig.get_config_var("EXT_SUFFIX"))
    ctypes.CDLL(core, mode=os.RTLD_NOW | os.RTLD_GLOBAL | os.RTLD_NOLOAD)
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def same(a, b):
    """Equal values of equal types, NaN equal to NaN and the sign of zero kept, dict keys in order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(call, *args, errors=(Exception,)):
    """(answer, None) or (None, the error) of one call."""
    try:
        return call(*args), None
    except errors as e:
        return None, e


def check_same_outcome(what, want, got, data):
    (w, werr), (g, gerr) = want, got
    if werr is not None or gerr is not None:
        assert type(werr) is type(gerr), (what, data, werr, gerr)
    else:
        assert same(w, g), (what, data, w, g)

// The texts of the conversion scripts that Rows.to_numpy and Rows.to_pandas
// run (python/convert.h). The same scripts serve sibling driver modules,
// hence the annotations naming them; annotations are never evaluated.
//
// A script reads its rows only through the public Rows interface (row_type,
// len, to_bytes, to_list), plus an optional `_packed_rows` that the driver
// may place among the script's globals.
#include "python/convert_scripts.h"

namespace krul::py {

// Field types choose between two paths. If no column is nullable and every field is a fixed-size
// number, the array is laid directly over the packed bytes with an explicit little-endian dtype:
// "i32range" becomes ("int32", 2), eight bytes. Otherwise np.array copies the tuples of to_list.
// There "i32?" gives an object field, so _converter wraps each value as np.int32 and leaves None
// alone, while "f64?" stays float64 and needs no converter. "multirange" must be tested before
// "range", since it ends with that word too and would be taken for a pair.
const char kToNumpyScript[] =
    R"py("""Query result rows to a NumPy structured array: to_np_arr(rs)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional, Union

try:
    import numpy as np
except ModuleNotFoundError as err:
    raise ModuleNotFoundError(
        "Conversion to NumPy array requires the optional 'numpy' dependency. "
        "Install via the connector's [numpy], [convert] or [all] extra."
    ) from err

if TYPE_CHECKING:
    import krul_driver
    import krul_local
    import torm_driver

    AnyRows = Union[krul_driver.Rows, krul_local.Rows, torm_driver.Rows]
    # A field is an element type, or a sub-array of two of them.
    FieldType = Union[str, tuple[str, int]]

_INTS = ("i8", "i16", "i32", "i64")
_UINTS = ("u8", "u16", "u32", "u64")
_FLOATS = ("f32", "f64", "f32?", "f64?")
_TIMES = ("ts", "tp", "ts?", "tp?")


def _bits(t: str) -> str:
    return t.removesuffix("?")[1:]


def _element_type(t: str) -> str:
    if t == "bool":
        return "bool"
    if t in _INTS:
        return "int" + _bits(t)
    if t in _UINTS:
        return "uint" + _bits(t)
    if t in _FLOATS:
        return "float" + _bits(t)
    if t in _TIMES:
        return "float64"
    if t == "epoch":
        return "uint32"
    # Nullable booleans, integers and epochs, text, blobs, arrays, spatial types.
    return "object"


def _field_type(t: str) -> FieldType:
    if t.endswith("multirange"):
        # Any number of ranges, as one bytes value: not a pair.
        return "object"
    if t.endswith(("range", "change")):
        return (_element_type(t.removesuffix("range").removesuffix("change")), 2)
    return _element_type(t)


def _type_string(t: str, nullable: bool) -> str:
    # A plain bool field would turn a null into False: a nullable bool column
    # takes the nullable form. Other plain fields reject a null or read it as
    # NaN.
    return "bool?" if nullable and t == "bool" else t


def _is_fixed(ft: FieldType) -> bool:
    element = ft[0] if isinstance(ft, tuple) else ft
    return element == "bool" or element.startswith(("int", "uint", "float"))


def _converter(t: str, ft: FieldType) -> Optional[Callable[[Any], Any]]:
    if not t.endswith("?") or ft != "object":
        return None
    plain = _field_type(t[:-1])
    if plain == "object":
        return None
    if isinstance(plain, tuple):
        element = plain[0]
        return lambda v: v if v is None else np.array(v, dtype=element)
    scalar = np.dtype(plain).type
    return lambda v: v if v is None else scalar(v)


def _packed(rs: AnyRows) -> Any:
    # The driver running this script may lend the packed rows instead of
    # copying them.
    packed = globals().get("_packed_rows")
    return rs.to_bytes() if packed is None else packed(rs)


def to_np_arr(rs: AnyRows) -> np.ndarray:
    row_type = rs.row_type
    columns = row_type.columns
    types = [_type_string(t, nullable) for _, t, nullable in columns]
    fields = [_field_type(t) for t in types]
    record = [(name, *ft) if isinstance(ft, tuple) else (name, ft)
              for (name, _, _), ft in zip(columns, fields)]
    if not row_type.any_nullable() and all(_is_fixed(ft) for ft in fields):
        dtype = np.dtype(record).newbyteorder("<")
        return np.frombuffer(_packed(rs), dtype=dtype, count=len(rs))
    converters = [_converter(t, ft) for t, ft in zip(types, fields)]
    rows = rs.to_list()
    if any(c is not None for c in converters):
        rows = [tuple(v if c is None else c(v) for c, v in zip(converters, row)) for row in rows]
    return np.array(rows, dtype=record)
)py";

// A column gets a slot only if it is a fixed-size number or a pair of them without "?". One column
// without a slot, any nullable column, or no columns at all sends the whole result through
// to_list. "i32range" is read as an n by 2 int32 field and zipped into tuples; "i32multirange"
// strips to "i32multi", which matches no element type, so it gets no slot. The astype and != steps
// make new arrays, so copy=False cannot tie a series to the lent bytes. With no rows, one empty
// tuple per column keeps the names and dtypes.
const char kToPandasScript[] = R"py("""Query result rows to a Pandas DataFrame: to_pd_df(rs)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional, Union

try:
    import pandas as pd
except ModuleNotFoundError as err:
    raise ModuleNotFoundError(
        "Conversion to Pandas DataFrame requires the optional 'pandas' dependency. "
        "Install via the connector's [pandas], [convert] or [all] extra."
    ) from err
import numpy as np  # pandas requires it

if TYPE_CHECKING:
    import krul_driver
    import krul_local
    import torm_driver

    AnyRows = Union[krul_driver.Rows, krul_local.Rows, torm_driver.Rows]

_INTS = ("i8", "i16", "i32", "i64")
_UINTS = ("u8", "u16", "u32", "u64")
_FLOATS = ("f32", "f64", "f32?", "f64?")
_TIMES = ("ts", "tp", "ts?", "tp?")
_PAIRS = ("range", "range?", "change", "change?")


def _bits(t: str) -> str:
    return t.removesuffix("?")[1:]


def _element_type(t: str) -> str:
    if t == "bool":
        return "bool"
    if t == "bool?":
        return "boolean"
    if t in _INTS:
        return "int" + _bits(t)
    if t.endswith("?") and t[:-1] in _INTS:
        return "Int" + _bits(t)
    if t in _UINTS:
        return "uint" + _bits(t)
    if t.endswith("?") and t[:-1] in _UINTS:
        return "UInt" + _bits(t)
    if t in _FLOATS:
        return "float" + _bits(t)
    if t in _TIMES:
        return "float64"
    if t == "epoch":
        return "uint32"
    if t == "epoch?":
        return "UInt32"
    if t in ("str", "str?"):
        return "string"
    # Text, blobs, arrays, spatial types.
    return "object"


def _column_type(t: str) -> str:
    return "object" if t.endswith(_PAIRS) else _element_type(t)


def _type_string(t: str, nullable: bool) -> str:
    # A "bool" series would turn a null into False: a nullable bool column
    # takes the nullable form. Other plain series reject a null or read it as
    # NaN.
    return "bool?" if nullable and t == "bool" else t


def _converter(t: str) -> Optional[Callable[[Any], Any]]:
    if not t.endswith(_PAIRS):
        return None
    element = _element_type(t.removesuffix("?").removesuffix("range").removesuffix("change"))
    if element == "object":
        return None
    scalar = pd.api.types.pandas_dtype(element).type
    return lambda v: v if v is None else (scalar(v[0]), scalar(v[1]))


def _slot(t: str) -> Optional[tuple[str, bool]]:
    """(element type, whether a pair) of a column whose values are taken straight from the
    packed rows: fixed-size numbers, and pairs of them. None for any other column."""
    if t.endswith("?"):
        return None
    pair = t.endswith(_PAIRS)
    element = _element_type(t.removesuffix("range").removesuffix("change") if pair else t)
    if element == "bool" or element.startswith(("int", "uint", "float")):
        return element, pair
    return None


def _packed(rs: AnyRows) -> Any:
    # The driver running this script may lend the packed rows instead of
    # copying them.
    packed = globals().get("_packed_rows")
    return rs.to_bytes() if packed is None else packed(rs)


def _from_packed(rs: AnyRows, slots: list[tuple[str, bool]]) -> pd.DataFrame:
    # The same frame as the one built from to_list, without a Python object per
    # value. Fields are numbered: column names may repeat.
    record = [(f"f{i}", element, 2) if pair else (f"f{i}", element)
              for i, (element, pair) in enumerate(slots)]
    packed = np.frombuffer(_packed(rs), dtype=np.dtype(record).newbyteorder("<"), count=len(rs))
    # The index the first column would give, set up front: inserting the first
    # column into a frame without an index passes through a transient several
    # times the column's size.
    df = pd.DataFrame(index=pd.RangeIndex(len(rs)))
    for i, ((name, t, _), (element, pair)) in enumerate(zip(rs.row_type.columns, slots)):
        field = packed[f"f{i}"]
        if element == "bool":
            # to_list reads any byte other than zero as True.
            values = field.view(np.uint8) != 0
        elif element == "float32":
            # to_list widens each value to a Python float, which quiets a
            # signalling NaN (silently, as here).
            with np.errstate(invalid="ignore"):
                values = field.astype(np.float64).astype(np.float32)
        else:
            values = field.astype(element)
        if pair:
            series = pd.Series(list(zip(values[:, 0], values[:, 1])), dtype="object")
        else:
            series = pd.Series(values, dtype=_column_type(t), copy=False)
        df.insert(len(df.columns), name, series, allow_duplicates=True)
    return df


def to_pd_df(rs: AnyRows) -> pd.DataFrame:
    columns = rs.row_type.columns
    slots = [_slot(t) for _, t, _ in columns]
    if columns and not rs.row_type.any_nullable() and all(s is not None for s in slots):
        return _from_packed(rs, slots)
    df = pd.DataFrame()
    rows = rs.to_list()
    values = list(zip(*rows, strict=True)) if rows else [() for _ in columns]
    for (name, t, nullable), column in zip(columns, values, strict=True):
        t = _type_string(t, nullable)
        convert = _converter(t)
        data = list(column) if convert is None else [convert(v) for v in column]
        df.insert(len(df.columns), name, pd.Series(data, dtype=_column_type(t)),
                  allow_duplicates=True)
    return df
)py";

}  // namespace krul::py

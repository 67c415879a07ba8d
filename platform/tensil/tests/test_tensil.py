"""The tensil stand-in's own Python side: element types and arrays (its
C interface and element-wise functions are tested through the loop
modules)."""

import pytest

import tensil

TRIPLET = [("f0", "u8"), ("f1", "u8"), ("f2", "u8")]


def test_element_types():
    assert tensil.dtype("i8").num == 7 and tensil.dtype("u8").num == 8
    record = tensil.dtype([("a", "i8"), ("b", tensil.dtype("f8"))])
    assert (record.num, record.itemsize, record.names) == (20, 16, ("a", "b"))
    assert tensil.dtype(TRIPLET) == tensil.dtype(TRIPLET)
    assert tensil.dtype(TRIPLET) != tensil.dtype([("f0", "u8"), ("f1", "u8"), ("g", "u8")])
    assert tensil.dtype("u8") != tensil.dtype("i8")


@pytest.mark.parametrize("desc, error", [
    ("i4", TypeError), (3, TypeError), ([], ValueError), ([("a",)], TypeError),
    ([("a", "i8"), ("a", "u8")], ValueError), ([("a", TRIPLET)], TypeError),
])
def test_bad_element_types(desc, error):
    with pytest.raises(error):
        tensil.dtype(desc)


def test_arrays_hold_their_values():
    assert tensil.array([1, -2]).tolist() == [1, -2]
    assert tensil.array([1, 2.5]).dtype == tensil.dtype("f8")
    a = tensil.array([(1, 2, 2**64 - 1)], TRIPLET)
    assert (len(a), a[0], a[-1]) == (1, (1, 2, 2**64 - 1), (1, 2, 2**64 - 1))
    with pytest.raises(IndexError):
        a[1]
    assert tensil.array([], "u8").tolist() == []


@pytest.mark.parametrize("values, dtype, error", [
    ([-1], "u8", OverflowError), ([2**63], "i8", OverflowError), ([1.5], "i8", TypeError),
    ([(1, 2)], TRIPLET, TypeError), (["x"], None, TypeError), (5, None, TypeError),
])
def test_values_that_do_not_fit(values, dtype, error):
    with pytest.raises(error):
        tensil.array(values, dtype)



def test_values_changed_while_packing_are_read_from_a_snapshot():
    values = []

    class ClearsTheList(int):
        def __float__(self):
            values.clear()
            return 1.0

    values += [ClearsTheList(1), 2, 3]
    assert tensil.array(values, "f8").tolist() == [1.0, 2.0, 3.0]

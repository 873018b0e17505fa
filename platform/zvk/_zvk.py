"""Constants of the zarvik solver: senses, variable types, infinity and error codes."""


class ZVK:
    """Constants shared by the modeling classes and the solver library: constraint senses
    (LESS_EQUAL, GREATER_EQUAL, EQUAL), the library's INFINITY and UNDEFINED values, variable
    types (CONTINUOUS, BINARY, INTEGER), objective senses (MINIMIZE, MAXIMIZE) and the error
    codes (ZVK.Error.<NAME>, also ZVK.ERROR_<NAME>)."""

    LESS_EQUAL = "<"
    GREATER_EQUAL = ">"
    EQUAL = "="

    INFINITY = 1e100
    UNDEFINED = 1e101

    CONTINUOUS = "C"
    BINARY = "B"
    INTEGER = "I"

    MINIMIZE = 1
    MAXIMIZE = -1

    class Error:
        """Error codes that the solver library returns; the same values as ZVK.ERROR_<NAME>."""

        OUT_OF_MEMORY = 7001
        NULL_ARGUMENT = 7002
        INVALID_ARGUMENT = 7003
        UNKNOWN_ATTRIBUTE = 7004
        DATA_NOT_AVAILABLE = 7005
        INDEX_OUT_OF_RANGE = 7006
        NOT_IN_MODEL = 7007
        OPTIMIZATION_IN_PROGRESS = 7008
        NOT_SETTABLE = 7009
        TYPE_MISMATCH = 7010

    ERROR_OUT_OF_MEMORY = Error.OUT_OF_MEMORY
    ERROR_NULL_ARGUMENT = Error.NULL_ARGUMENT
    ERROR_INVALID_ARGUMENT = Error.INVALID_ARGUMENT
    ERROR_UNKNOWN_ATTRIBUTE = Error.UNKNOWN_ATTRIBUTE
    ERROR_DATA_NOT_AVAILABLE = Error.DATA_NOT_AVAILABLE
    ERROR_INDEX_OUT_OF_RANGE = Error.INDEX_OUT_OF_RANGE
    ERROR_NOT_IN_MODEL = Error.NOT_IN_MODEL
    ERROR_OPTIMIZATION_IN_PROGRESS = Error.OPTIMIZATION_IN_PROGRESS
    ERROR_NOT_SETTABLE = Error.NOT_SETTABLE
    ERROR_TYPE_MISMATCH = Error.TYPE_MISMATCH

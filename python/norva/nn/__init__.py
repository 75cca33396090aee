"""Parameters, modules and layers; ``nn.functional`` holds every function of
``norva_core.nn.functional``."""

from . import functional as functional
from . import utils as utils
from .layers import GELU, AvgPool2d, Conv1d, Conv2d, Dropout, Embedding, Flatten, LayerNorm, Linear, MaxPool2d, ReLU, Sigmoid, Tanh
from .module import Module, ModuleList, Sequential
from .parameter import Parameter

__all__ = [
    "functional", "utils", "Parameter", "Module", "Sequential", "ModuleList", "Linear", "Embedding",
    "LayerNorm", "Dropout", "ReLU", "GELU", "Tanh", "Sigmoid", "Conv1d", "Conv2d", "Flatten", "MaxPool2d", "AvgPool2d",
]

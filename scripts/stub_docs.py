"""The documentation that scripts/generate_stubs.py writes into the type stubs.

The module keeps its runtime docstrings (pybind11's signatures); editors, type
checkers and pydoc read these instead. Every class, function and method of the
module needs an entry, and every entry must document each of its arguments:
generate_stubs.py refuses to write a stub otherwise, and refuses entries for names
the module does not have, so the two cannot drift apart.

The class of each kind of layer, loss, regularizer and optimizer documents itself:
its class, constructor and pickled state come from its declaration in the engine,
which the module gives each such class as _declaration. What is here is the rest:
the functions, the bases, Model, and the methods a class has besides. Texts name
the classes of a category as "{layers}", "{losses}", "{regularizers}",
"{optimizers}" and "{schedules}", filled in from the module.

Keys are "Class" for a class, "Class.method" for a method and "name" for a
module-level function or attribute. For a function, Doc.args lists the arguments
in their order; an argument that the module leaves unnamed (arg0, arg1, ...) takes
the name at its position here.
"""

from __future__ import annotations

import types
from dataclasses import dataclass, field, replace


@dataclass(frozen=True)
class Doc:
    summary: str
    args: dict[str, str] = field(default_factory=dict)
    returns: str = ""
    raises: dict[str, str] = field(default_factory=dict)


MODULE = """\
brevix: a small, fast neural-network training engine in C++ for NumPy data.

Seed it with set_seed, stack layers ({layers_list}) in a Model, compile it with an optimizer \
({optimizers_list}), a loss ({losses_list}) and an optional penalty ({regularizers_list}), train it with \
Model.fit and read outputs with Model.predict. Arrays hold one sample per row and are float32 inside \
the engine; training is reproducible bit for bit from a seed.

help() at run time shows only the signatures. The documentation is here, in this
stub, which editors and pydoc show, and in the manual: the docs/ folder of brevix's
repository (start at its README), also built by mkdocs into a site with search,
whose API reference is this stub's text.
"""

_ARRAY_IN = (
    "A float32 C-contiguous array is read in place; anything else NumPy converts (other dtypes, "
    "views, nested lists) is converted to float32 once per call and never written back. "
    "A 1-D array of length n is n samples of one feature."
)
_WRONG_ARRAY = (
    "an array argument NumPy cannot convert to float32, or one with no dimensions or more than two "
    "(the message names the argument, what was given and how to fix it)"
)
_IN_USE = "while a fit or predict running in another thread uses the object (refused, not waited for)"

_WALK_RETURNS = (
    "A new list of (step, layer): ('apply', layer) for every layer that is not a container, in the "
    "order the pass applies it, and ('enter', container) and ('leave', container) around the steps "
    "of each container within; a layer used at several places appears at each, as the same object."
)
_WALK_LIMIT = (
    "a pass of more than 1048576 layers (containers shared at many places multiply), as "
    "Model.save refuses it: 'the network's forward pass applies 2097152 layers, more than the "
    "1048576 a walk takes'"
)

_NOT_CONSTRUCTIBLE = Doc(
    "Not constructible: this is an abstract base, usable only in isinstance tests.",
    raises={"TypeError": "always"},
)

DOCS: dict[str, Doc] = {
    # Attributes
    "__version__": Doc(
        "The version of this build of brevix, such as '0.1.0'; brevix_sklearn and brevix_onnx, "
        "installed with it, have the same. The distribution that installs it is named brevix-nn."
    ),
    # Functions
    "set_seed": Doc(
        "Reseeds the engine's one shared random generator (MT19937).\n\n"
        "Two things draw from it: building a DenseLayer (one draw per weight) and the shuffle at the "
        "start of every pass of Model.fit. The same seed followed by the same layer constructions and "
        "fit calls gives bit-identical weights, losses and predictions (same build and machine, "
        "whatever the number of threads). Without set_seed the generator is seeded from the operating "
        "system's random source.",
        args={"seed": "The seed, an integer in 0 ... 4294967295 (Python or NumPy integer)."},
        raises={
            "TypeError": "a seed outside 0 ... 4294967295, a float (also a NumPy float) or any other "
            "non-integer"
        },
    ),
    "get_num_threads": Doc(
        "The number of threads that may work at once in brevix's matrix products and Adam's update, the "
        "calling thread included.\n\n"
        "It is the last count set_num_threads (or threadpoolctl's threadpool_limits) gave, else "
        "OMP_NUM_THREADS when that is set to a positive number, else the CPUs this process may run on; "
        "never more than the CPUs' worth of time the process has (its affinity mask, or less under a "
        "cgroup CPU quota).",
        returns="The count, at least 1.",
    ),
    "set_num_threads": Doc(
        "Sets the number of threads that may work at once in brevix's matrix products and Adam's update, "
        "the calling thread included, from the next product on, also in a fit running in another thread (a "
        "product under way ends on the threads it has).\n\n"
        "Results are the same bits on any number of threads. Fewer threads end the pool's workers beyond "
        "the count at the next product; more start new ones there. A count above the CPUs' worth of time "
        "the process has is taken as that many (get_num_threads tells). threadpoolctl's "
        'threadpool_limits sets it too, as the "openmp" library "brevix", and puts it back after.',
        args={"n": "The count, an integer from 1 (Python or NumPy integer)."},
        raises={
            "ValueError": "n below 1",
            "TypeError": "a float (also a NumPy float) or any other non-integer",
        },
    ),
    "_replace_file": Doc(
        "Writes data to path exactly as Model.save writes a model file, for brevix_onnx's exports: "
        "whole or not at all, through a temporary file in path's folder renamed over path. Not part of "
        "the public interface.",
        args={"path": "Where to write, a str or os.PathLike.", "data": "The file's bytes."},
        raises={"OSError": "as for Model.save"},
    ),
    "_max_layer_applications": Doc(
        "The most layers a network's forward pass may apply (containers shared at many places "
        "multiply) for Model.save, Model.load and the walks (Model.walk, Sequential.walk, which "
        "brevix_onnx exports from) to take it: 1048576. Not part of the public interface."
    ),
    # Layers
    "Layer": Doc(
        "Abstract base of every layer: {layers}.\n\n"
        "Model.add and Sequential.add accept any Layer. New layers cannot be defined in Python."
    ),
    "Layer.__init__": _NOT_CONSTRUCTIBLE,
    "Layer.get_lr_factors": Doc(
        "The learning-rate factor of each of the layer's own parameters: an optimizer steps a parameter "
        "with its learning rate (its schedule's value of it) times the parameter's factor, in float32, "
        "as a PyTorch parameter group of that rate would (AdamW's decay included). Every factor is 1 "
        "until set_lr_factor changes it; files, pickles and copies keep them.",
        returns="A new dict {{parameter name: factor}} in the order of the layer's parameters (a dense "
        "layer's 'weights', then 'bias'); empty for a layer without parameters of its own, a "
        "Sequential included.",
        raises={"RuntimeError": _IN_USE + ": a fit training this layer"},
    ),
    "Layer.set_lr_factor": Doc(
        "Sets the learning-rate factor of one of the layer's parameters, by name, for the steps of later "
        "fits; the optimizer's state is kept. RealMLP's recipe, for instance, gives biases 0.1, its "
        "front scale 6.0 and its embeddings and parametric activations 0.1. A factor of 0 freezes the "
        "parameter.",
        args={
            "parameter": "The parameter's name, as get_lr_factors lists it ('weights' or 'bias' for a "
            "dense layer).",
            "factor": "The factor, finite and not negative, as float32.",
        },
        raises={
            "TypeError": "a parameter that is not a str, a factor that is not a number",
            "ValueError": "a name the layer has no parameter of ('DenseLayer has no parameter 'biases'; "
            "its parameters are 'weights' and 'bias''), a layer without parameters, or a factor below 0, "
            "NaN or infinite as float32",
            "RuntimeError": _IN_USE + ": a fit or predict using this layer",
        },
    ),
    "Layer.describe": Doc(
        "What the layer is, by its kind's declaration in the engine: what brevix_onnx exports it from, "
        "without naming a class.",
        returns="A new dict: 'kind' the class's name; 'settings' {{name: value}} of the constructor's "
        "arguments; 'parameters' and 'state' {{name: copy of the array}} (a dense layer's 'weights' and "
        "'bias'); 'members' the layers of a container, as get_layers gives them, else None; "
        "'input_width' the features it takes, None for any; 'output_width' the features it gives for "
        "them, None for as many as it is given; 'onnx' its ONNX nodes: {{'nodes': [{{'op_type', "
        "'inputs', 'output', 'attributes'}}], 'constants': {{name: value}}, 'vectors': names of arrays "
        "ONNX takes as 1-D tensors}}. A node's inputs name 'input' (the layer's input), 'members' (a "
        "container's members' output), an array, a constant or an earlier node's output; its output "
        "is None for the layer's last node.",
        raises={"RuntimeError": _IN_USE + ": a fit training this layer"},
    ),
    "DenseLayer.from_parameters": Doc(
        "A layer holding copies of these weights and this bias, drawing nothing from the shared "
        "generator: for weights initialised elsewhere, as brevix_sklearn initialises them the way "
        "scikit-learn does.",
        args={
            "weights": "The weights, shape (input_size, output_size). " + _ARRAY_IN,
            "bias": "The bias, shape (1, output_size); a 1-D array of n values counts as n rows of one "
            "value, so pass b.reshape(1, -1). " + _ARRAY_IN,
        },
        returns="A new DenseLayer.",
        raises={
            "TypeError": _WRONG_ARRAY,
            "ValueError": "a bias that is not one row as wide as weights; the message names both shapes",
            "MemoryError": "a shape beyond 2147483647 elements, or memory running out",
        },
    ),
    "DenseLayer.get_weights": Doc(
        "A copy of the current weights.",
        returns="New float32 array of shape (input_size, output_size); changing it does not change the "
        "layer, and training does not change it.",
        raises={"RuntimeError": _IN_USE + ": a fit training this layer"},
    ),
    "DenseLayer.get_bias": Doc(
        "A copy of the current bias.",
        returns="New float32 array of shape (1, output_size).",
        raises={"RuntimeError": _IN_USE + ": a fit training this layer"},
    ),
    "DenseLayer.set_weights": Doc(
        "Copies new weights into the layer, for example another tool's trained coefficients.",
        args={
            "W": "The weights, shape (input_size, output_size). " + _ARRAY_IN + " Later changes to W do "
            "not reach the layer."
        },
        raises={
            "TypeError": _WRONG_ARRAY,
            "ValueError": "W of another shape; the message names both shapes",
            "RuntimeError": _IN_USE + ": a fit or predict using this layer",
        },
    ),
    "DenseLayer.set_bias": Doc(
        "Copies a new bias into the layer.",
        args={
            "b": "The bias, shape (1, output_size); a 1-D array of n values counts as n rows of one "
            "value, so pass b.reshape(1, -1). " + _ARRAY_IN
        },
        raises={
            "TypeError": _WRONG_ARRAY,
            "ValueError": "b of another shape; the message names both shapes",
            "RuntimeError": _IN_USE + ": a fit or predict using this layer",
        },
    ),
    "LeakyReLULayer.get_alpha": Doc(
        "The slope for inputs that are not positive.",
        returns="The float32 slope as a Python float: LeakyReLULayer() gives 0.009999999776482582.",
    ),
    "Sequential.add": Doc(
        "Appends a layer. Widths are not checked here: each member's output width must match the next "
        "member's input width, which fit and predict check.",
        args={"layer": "The layer to append: any Layer, including another Sequential."},
        raises={
            "TypeError": "None or an object that is not a Layer",
            "ValueError": "a layer that contains this container, or the container itself: a Sequential "
            "cannot contain itself",
            "RuntimeError": _IN_USE + ": a model containing this Sequential",
        },
    ),
    "Sequential.get_layers": Doc(
        "The members, in the order they are applied.",
        returns="A new list of the member objects themselves (not copies): a layer added at several "
        "places appears at each, as the same object, and a nested Sequential appears as itself. "
        "Changing the list does not change the container.",
    ),
    "Sequential.walk": Doc(
        "The forward pass through the members, as the engine walks it: every layer where it is "
        "applied, nested containers opened where they stand.",
        returns=_WALK_RETURNS,
        raises={
            "ValueError": _WALK_LIMIT,
            "RuntimeError": _IN_USE + ": a fit of a model containing this Sequential",
        },
    ),
    # Losses
    "Loss": Doc(
        "Abstract base of the losses, {losses}; Model.compile takes one as loss_fn.\n\n"
        "Each is a value l_i and a gradient g_i per sample. A batch's loss is their mean, or with sample "
        "weights w (Model.fit, Model.loss_and_gradients) sum_i w_i * l_i / sum_i w_i, and the gradient of "
        "sample i is w_i * g_i / sum_i w_i."
    ),
    "Loss.__init__": _NOT_CONSTRUCTIBLE,
    # Regularizers
    "Regularizer": Doc(
        "Abstract base of the penalties on parameter size, {regularizers}; Model.compile takes one as "
        "regularizer."
    ),
    "Regularizer.__init__": _NOT_CONSTRUCTIBLE,
    # Optimizers
    "Optimizer": Doc(
        "Abstract base of the optimizers, {optimizers}; Model.compile takes one as optimizer.\n\n"
        "An optimizer updates the parameters of the model that compiled it (or added a layer to it) "
        "last; one optimizer cannot train two models at the same time."
    ),
    "Optimizer.__init__": _NOT_CONSTRUCTIBLE,
    # Schedules
    "Schedule": Doc(
        "Abstract base of the schedules, {schedules}: given to an optimizer (schedule=, and AdamW's "
        "weight_decay_schedule=), a schedule scales that setting as training goes.\n\n"
        "Its position is all its state: the steps it has seen (ReduceOnPlateau: the passes' losses it "
        "has judged). Model.fit moves every distinct schedule of its optimizer once after each step "
        "that updates the parameters, however many settings share it, and once at the end of each "
        "pass; compile, and adding a layer to a compiled model, start it again from 0 as they start "
        "the optimizer's state again. A later fit continues where the last one left it, and model files "
        "and pickles keep the position (a schedule shared by several settings stays shared)."
    ),
    "Schedule.__init__": _NOT_CONSTRUCTIBLE,
    # Model
    "Model": Doc(
        "A network of its own (an empty Sequential at first) plus what trains it: add layers, compile, "
        "then fit and predict.\n\n"
        "Threads: fit and predict release the interpreter lock. Any number of threads may predict with "
        "one model at once; anything that would change what a running fit or predict uses raises "
        "RuntimeError instead of waiting."
    ),
    "Model.__init__": Doc("Builds a model with an empty network, not yet compiled."),
    "Model.add": Doc(
        "Appends a layer to the model's network. On a compiled model the optimizer is handed the new "
        "parameter list at once (Adam's moments restart, and every schedule starts again from step 0).",
        args={"layer": "The layer to append: any Layer, including a Sequential."},
        raises={
            "TypeError": "None or an object that is not a Layer",
            "RuntimeError": _IN_USE + ": this model, or its optimizer through another model",
        },
    ),
    "Model.get_layers": Doc(
        "The layers of the model's network, in the order they were added and are applied.",
        returns="A new list of the layer objects themselves (not copies), as Sequential.get_layers "
        "gives them: open a Sequential with its own get_layers; a layer used at several places is "
        "the same object at each.",
    ),
    "Model.compile": Doc(
        "Sets what trains the model, replacing an earlier compile, and hands the current parameters to "
        "the optimizer (which restarts its state, and its schedules and the layers' from step 0). May be "
        "called any number of times.",
        args={
            "optimizer": "An Optimizer ({optimizers_or}) that updates the parameters.",
            "loss_fn": "A Loss ({losses_or}) that fit minimises.",
            "regularizer": "An optional Regularizer ({regularizers_or}) whose penalty is added to the loss; "
            "None (the default) for no penalty, which also removes an earlier one.",
        },
        raises={
            "ValueError": "optimizer or loss_fn is None: 'Optimizer and loss function must be provided.'; "
            "the model stays as it was",
            "TypeError": "an argument of the wrong class (for example the loss in the optimizer's place)",
            "RuntimeError": _IN_USE + ": this model or the optimizer",
        },
    ),
    "Model.set_regularizer": Doc(
        "Replaces the compiled penalty and nothing else: unlike compile, the optimizer keeps its state "
        "(momentum velocities, Adam's moments and step count), as when the penalty's strength changes "
        "between incremental fits. The next fit and loss_and_gradients use it.",
        args={
            "regularizer": "The new Regularizer ({regularizers_or}), or None (the default) for no penalty.",
        },
        raises={
            "RuntimeError": "the model is not compiled: 'Model must be compiled before its regularizer is "
            "replaced.'; or " + _IN_USE + ": a fit of this model",
            "TypeError": "an argument that is not a Regularizer or None",
        },
    ),
    "Model.fit": Doc(
        "Trains the model with mini-batch gradient descent.\n\n"
        "Each pass (epoch) shuffles the samples with the shared generator (or takes them in order, or in "
        "the order given), walks them in mini-batches of batch_size rows (the last batch keeps the "
        "remainder) and takes one optimizer step per batch. The pass's loss is the mean of its batch "
        "losses, each including the regularizer's penalty; epoch_losses(per_sample=True) also has it as "
        "scikit-learn reports it. "
        "With verbose, a line 'Epoch e | Loss: L' (0-based e; with validation data ' | Validation "
        "loss: V' after it) is written to the process's standard "
        "output for every max(1, epochs // 10)-th pass and for the last requested pass (e = epochs - 1); "
        "a pass that early stopping ends on prints a line only if it is one of those. Training stops "
        "after epochs passes, or "
        "earlier when n_iter_no_change passes in a row bring no improvement greater than tol in the "
        "loss a pass is judged by: its validation loss with validation_data, else its training loss. "
        "The parameters are then those of the last pass, or with restore_best those of the best one. "
        "The optimizer's schedules move on once after every step and once after every pass (a "
        "ReduceOnPlateau schedule judges the pass's loss). Shapes are checked before the "
        "first step, so a refused call changes nothing. If an error stops training midway, the steps "
        "already taken are kept. The call cannot be interrupted with Ctrl-C until it returns.",
        args={
            "X": "Inputs, shape (n_samples, n_features): one sample per row, as many columns as the "
            "first layer's input_size. " + _ARRAY_IN,
            "y": "Targets, shape (n_samples, n_outputs), as many rows as X and as many columns as the "
            "network's output; for SoftmaxCrossEntropyLoss one-hot or soft-label rows. Converted as X.",
            "epochs": "Maximum number of passes over the data, an int; 0 or less runs no pass and changes "
            "nothing.",
            "batch_size": "Rows per mini-batch, an int >= 1. Default 32.",
            "tol": "Smallest decrease of the pass loss below the best so far that counts as an "
            "improvement (an absolute test), as float32. Default 0.0001 (shown as "
            "9.999999747378752e-05). A NaN loss never counts as an improvement.",
            "n_iter_no_change": "Number of passes in a row without improvement after which training "
            "stops, an int; 1 or less stops at the first such pass. Default 10.",
            "verbose": "Print the progress lines. Default True.",
            "shuffle": "Shuffle the samples before every pass (the default). False takes them in their "
            "order, 0 to n_samples - 1, on every pass and draws nothing from the shared generator.",
            "order": "None (the default), or a 1-D integer array that lists every row index of X once: "
            "every pass then takes the rows in this order (batch k holds rows order[k * batch_size] to "
            "order[k * batch_size + batch_size - 1]), draws nothing from the shared generator and ignores "
            "shuffle. X is not copied.",
            "sample_weight": "None (the default: every sample weighs 1), a number for every sample, or one "
            "finite weight per sample (any 1-D array-like of n_samples numbers; negative weights are taken), "
            "as scikit-learn's MLP takes them: each batch's loss is sum_i w_i * l_i / sum_i w_i and the "
            "penalty of a per_sample L2Regularizer is divided by sum_i w_i, so a weight of 2 trains as the "
            "sample given twice. Refused, with scikit-learn's messages, as scikit-learn's "
            "_check_sample_weight refuses weights: NaN ('Input sample_weight contains NaN.'), infinity, "
            "the wrong length ('sample_weight.shape == (5,), expected (10,)!'), the wrong number of "
            "dimensions, all zero ('Sample weights must contain at least one non-zero number.'); unlike "
            "scikit-learn, a NaN or infinite number is refused too, and so are weights whose magnitudes sum "
            "past float64's range. A batch whose weights sum to exactly zero takes no step and is left out "
            "of the pass's losses (scikit-learn would divide by zero); a pass none of whose batches stepped "
            "has NaN losses, and a fit in which every batch would sum to zero in an order known "
            "beforehand (shuffle=False, order, or a single batch) is refused.",
            "validation_data": "Keyword only. None (the default), or a pair (X_val, y_val) of arrays as X "
            "and y are taken: after every pass, the loss of these rows (in inference mode, the penalty "
            "left out) is recorded in validation_losses() and judges the pass, for early stopping, "
            "restore_best and a ReduceOnPlateau schedule. The arrays are read in place, during the fit "
            "only.",
            "validation_sample_weight": "Keyword only. None (every validation row weighs 1), a number, or "
            "one weight per validation row, accepted and refused as sample_weight: the validation loss "
            "is sum_i w_i * l_i / sum_i w_i. Only with validation_data.",
            "restore_best": "Keyword only. At the end of the fit, whether it stopped early or not, bring "
            "back every layer's parameters and state arrays as they were after the pass that last "
            "improved (by more than tol: the pass early stopping counts from), as Keras's "
            "restore_best_weights does; judged by the validation loss, or without validation_data by "
            "the training loss. Nothing is restored when no pass improved. The optimizer's state "
            "(moments, step count) and the schedules' positions stay as the last pass left them. "
            "Default False.",
            "seed": "Keyword only. None (the default): the fit draws from the shared generator (see "
            "set_seed). An int in 0 ... 18446744073709551615: every random draw of the fit comes from it "
            "instead, so that the fit repeats bit for bit whatever other threads draw meanwhile: "
            "dropout's masks are keyed by the seed itself, and each pass's shuffle and the "
            "initialisations from the training rows (NTKDenseLayer's) draw from an MT19937 of the fit's "
            "own seeded with the seed's two 32-bit halves; nothing is drawn from the shared generator.",
        },
        raises={
            "TypeError": "a missing epochs, a float for an int argument, a validation_data that is not a "
            "pair of arrays, a seed that is not an int or None (a bool, a float), or " + _WRONG_ARRAY,
            "RuntimeError": "the model is not compiled: 'Model must be compiled before fitting.'; or "
            + _IN_USE,
            "ValueError": "X and y with different row counts ('Number of samples in X and y must match.'), "
            "batch_size below 1, X with the wrong number of columns ('X has 5 features but layer 1, "
            "DenseLayer(4, 3), takes 4: the data does not fit the network's first layer'), layers "
            "that do not fit together ('layer 2, DenseLayer(8, 3), takes 8 features but layer 1, "
            "DenseLayer(4, 16), gives 16: the network's layers do not fit together'; layers are "
            "counted from 1 in the order they run, nested ones included), y not matching the "
            "network's output, targets the loss cannot take (BinaryCrossEntropyLoss: outside [0, 1]; "
            "PoissonLoss: not finite), an order that does not list every row once, X without rows "
            "('X has no rows; a fit needs at least one to train on'), refused sample weights, or "
            "validation data refused as the training data would be, each message naming validation_data "
            "or validation_sample_weight (validation data of no rows, or validation weights that sum to "
            "zero, included), or a seed outside its range",
            "MemoryError": "a shape beyond 2147483647 elements, or memory running out",
        },
    ),
    "Model.loss_and_gradients": Doc(
        "The objective fit minimises, over all samples at once, and its gradient: the loss (weighed by "
        "sample_weight as fit weighs a batch) plus the compiled regularizer's penalty (a per_sample one "
        "divided by the sum of the weights, or by n_samples), as scikit-learn's MLP computes it for "
        "L-BFGS. By default the network infers, as predict does (DropoutLayer gives its input, "
        "BatchNormLayer uses its running statistics); training=True computes it as a training step "
        "would, with all samples one batch: dropout's masks over every row, keyed by seed, and batch "
        "normalisation by the statistics of all the rows. Changes nothing: parameters, running "
        "statistics, optimizer state and epoch_losses stay as they were, and so does the shared generator "
        "unless training=True without a seed draws one. Samples go through in blocks of a fixed number of "
        "rows whose sums are added in order, so the result is the same bits on any number of threads and "
        "memory stays bounded for any number of samples; a training pass through a BatchNormLayer, whose "
        "statistics tie every row to the others, takes them in one block instead. Releases the "
        "interpreter lock.",
        args={
            "X": "Inputs, shape (n_samples, n_features), as for fit. " + _ARRAY_IN,
            "y": "Targets, shape (n_samples, n_outputs), as for fit.",
            "sample_weight": "None (every sample weighs 1), a number, or one finite weight per sample, "
            "taken and refused as fit takes and refuses them.",
            "training": "Keyword only. False (the default) for the inference pass, True for a training "
            "step's.",
            "seed": "Keyword only, with training=True: an int in 0 ... 18446744073709551615 that keys "
            "dropout's masks, the same seed giving the same masks on every machine. None (the default) "
            "draws one from the shared generator for a network holding a DropoutLayer, as fit does (so "
            "set_seed makes the calls repeat), and nothing for any other.",
        },
        returns="A tuple (loss, gradients): loss the objective as a Python float, accumulated in double "
        "precision; gradients a list of (layer, gradient, ...), one per distinct layer with parameters in "
        "the order the network first applies it (depth first through containers), with one gradient per "
        "parameter in the layer's order: (layer, weights_gradient, bias_gradient) for a DenseLayer, "
        "(layer, scale_gradient, shift_gradient) for a BatchNormLayer or LayerNormLayer. The layer is the "
        "object itself and the gradients new float32 arrays of its parameters' shapes. A layer used at "
        "several places appears once, with the sum of its uses.",
        raises={
            "RuntimeError": "the model is not compiled: 'Model must be compiled before computing its loss "
            "and gradients.'; or " + _IN_USE,
            "TypeError": _WRONG_ARRAY + "; a seed that is not an int or None (a bool, a float)",
            "ValueError": "what fit refuses in X, y and sample_weight, or weights that sum to zero; a seed "
            "outside its range or given without training=True; a training pass through a BatchNormLayer "
            "of one row",
            "MemoryError": "a shape beyond 2147483647 elements, memory running out, or a network whose "
            "forward pass would keep more than 1 GiB of outputs and gradients for one row (samples go "
            "through 1024 at a time, fewer where that many would keep more), or, for a training pass "
            "through a BatchNormLayer, for all the rows of X",
        },
    ),
    "Model.predict": Doc(
        "Runs the network on X without training: changes no parameter, draws nothing from the generator, "
        "needs no compile. A model without layers returns X as float32.",
        args={"X": "Inputs, shape (n_samples, n_features), as for fit. " + _ARRAY_IN},
        returns="New float32 array of shape (n_samples, n_outputs), C-contiguous: one row of network "
        "output per sample (logits, for a network trained with SoftmaxCrossEntropyLoss).",
        raises={
            "TypeError": _WRONG_ARRAY,
            "ValueError": "X with the wrong number of columns, e.g. 'X has 3 features but layer 1, "
            "DenseLayer(4, 3), takes 4: the data does not fit the network's first layer', or layers "
            "that do not fit together, as for fit",
            "RuntimeError": _IN_USE + ": a fit of this model",
            "MemoryError": "a shape beyond 2147483647 elements, or memory running out",
        },
    ),
    "Model.epoch_losses": Doc(
        "The record of the latest fit: the mean loss of every pass it ran, in order, each exactly the "
        "float32 value that its progress line 'Epoch e | Loss: L' prints (before formatting), so its "
        "length is the number of passes run, early stopping included. Empty before the first fit. A fit "
        "that runs no pass or is refused keeps the previous record; one that fails midway keeps the "
        "passes it completed. The record never changes how training runs. It is not part of the model "
        "file or of a pickle: a loaded, unpickled or copied model starts with an empty record.",
        args={
            "per_sample": "False (the default) for the mean of each pass's batch losses, as printed; "
            "True for the pass loss scikit-learn reports: the batch losses (penalty included) each times "
            "the batch's rows, summed in float32 in batch order and divided by n_samples."
        },
        returns="A new list of floats, one per pass.",
        raises={"RuntimeError": _IN_USE + ": a fit of this model"},
    ),
    "Model.validation_losses": Doc(
        "The loss of the validation rows after every pass of the latest fit given validation_data, "
        "in order, each the float32 value its progress line prints after 'Validation loss:'. Empty "
        "after a fit without validation data. Kept as epoch_losses is: not saved, not pickled.",
        returns="A new list of floats, one per pass.",
        raises={"RuntimeError": _IN_USE + ": a fit of this model"},
    ),
    "Model.walk": Doc(
        "The forward pass through the model's network, as the engine walks it (as Sequential.walk "
        "walks a container's).",
        returns=_WALK_RETURNS,
        raises={"ValueError": _WALK_LIMIT, "RuntimeError": _IN_USE + ": a fit of this model"},
    ),
    "Model._member_mean": Doc(
        "For brevix_onnx: how predict combines the members of an ensemble (a network holding an "
        'EnsembleLayer), as the compiled loss says: "outputs", "softmax", "logistic" or '
        '"exponential"; None before compile.',
        returns="The rule's name, or None.",
        raises={"RuntimeError": _IN_USE + ": a fit of this model"},
    ),
    "Model.save": Doc(
        "Writes the model to one file: the network (shared layers stay shared), the compile settings "
        "and the optimizer's state (Adam's step count and moments), so Model.load gives a model that "
        "predicts and trains on bit for bit like this one. The file is written as a temporary file in "
        "path's folder (without a name until it is whole, where the file system allows), flushed to the "
        "disk and renamed over path, so path always names a whole file. A replaced file keeps its "
        "permissions; a symbolic link is followed and the file it leads to replaced. Reading it runs no "
        'code; its layout is on the manual\'s page "The file format".',
        args={"path": "Where to write, a str or os.PathLike."},
        raises={
            "OSError": "the folder is missing (FileNotFoundError naming the folder) or not writable, "
            "path is a folder, a device or a pipe, or writing fails (PermissionError, ...)",
            "ValueError": "a network whose forward pass would run more than 1048576 layers",
            "RuntimeError": _IN_USE + ": a fit of this model",
        },
    ),
    "Model.load": Doc(
        "Reads a file written by Model.save and returns a new Model, compiled as the saved one was "
        "(an uncompiled model loads uncompiled). Draws nothing from the shared generator.",
        args={"path": "The file, a str or os.PathLike."},
        returns="A new Model.",
        raises={
            "OSError": "a missing or unreadable file (FileNotFoundError, PermissionError, "
            "IsADirectoryError, ...), or one that is not a regular file (a device or a pipe), "
            "refused unread",
            "ValueError": "a file that is not an intact model file: bad magic, unsupported version, "
            "checksum mismatch, truncated, inconsistent shapes, unknown layer kind; the message names it",
        },
    ),
}

# Model's state is not a kind's: its versions are stated here.
_MODEL_STATE_VERSIONS = (
    "(1; 2 once its optimizer has taken more than 2147483647 steps; otherwise the first version of a "
    "list of its optimizer's state that is not empty: 3 for SGD's velocities). "
)


def _listed(names: list[str], last: str) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + f" {last} " + names[-1]


def _pickled_versions(declared: dict) -> str:
    """ "(1, or 2 with momentum or nesterov away from its default, appended). "."""
    later: dict[int, list[str]] = {}
    for name, setting in {**declared["settings"], **declared["schedules"]}.items():
        if setting["first_pickle_version"] > 1:
            later.setdefault(setting["first_pickle_version"], []).append(name)
    text = "(1"
    for version, names in sorted(later.items()):
        text += f", or {version} with {_listed(names, 'or')} away from its default, appended"
    text += "). "
    if declared["category"] == "layer" and declared["parameters"]:
        text += "A layer whose parameters' learning-rate factors are not all 1 appends them as a tuple. "
    if declared["category"] == "schedule":
        parts = ", ".join(f"{name} ({doc})" for name, _, doc in declared["position"])
        text += f"Its position follows its settings: {parts}. "
    return text


def _file_versions(declared: dict) -> str:
    """ " Model files holding it are version 3.", for a kind newer than the format's first version."""
    version = declared["first_file_version"]
    return f" Model files holding it are version {version}." if version > 1 else ""


def _kind_docs(name: str, declared: dict) -> dict[str, Doc]:
    """A declared kind's class and constructor, from its declaration."""
    return {
        name: Doc(declared["doc"] + _file_versions(declared)),
        f"{name}.__init__": Doc(
            declared["constructor"],
            args={
                **dict([declared["block"]] if declared.get("block") else []),
                **{name: s["doc"] for name, s in declared["settings"].items() if s["taken"]},
                **{slot: value["doc"] for slot, value in declared["schedules"].items()},
            },
            raises=dict(declared["raises"]),
        ),
    }


def _optimizer_docs(name: str) -> dict[str, Doc]:
    """The learning rate's methods that every optimizer has."""
    return {
        f"{name}.get_learning_rate": Doc(
            "The learning rate the next step uses.",
            returns="The float32 rate as a float.",
            raises={"RuntimeError": _IN_USE + ": a fit with this optimizer"},
        ),
        f"{name}.set_learning_rate": Doc(
            "Changes the learning rate between fits (a schedule outside fit, such as scikit-learn's "
            "adaptive one); the next step uses it. The optimizer's state is kept.",
            args={"value": "The new rate, as float32; anything the constructor takes."},
            raises={
                "TypeError": "a value that is not a number",
                "ValueError": "a value that is negative, infinite or NaN as float32; the rate is kept",
                "RuntimeError": _IN_USE + ": a fit with this optimizer",
            },
        ),
    }


def _schedule_docs(name: str) -> dict[str, Doc]:
    """What every schedule answers besides."""
    return {
        f"{name}.value": Doc(
            "The value the schedule gives a setting whose own value is base, at its position now: what "
            "the next step takes (an optimizer rounds it to float32).",
            args={
                "base": "The setting's own value, such as the optimizer's get_learning_rate(). Default 1.0: "
                "the schedule's factor."
            },
            returns="A float.",
            raises={"RuntimeError": _IN_USE + ": a fit moving this schedule"},
        ),
    }


def _pickle_docs(name: str, versions: str) -> dict[str, Doc]:
    return {
        f"{name}.__getstate__": Doc(
            "The state that pickle, copy and deepcopy use: a tuple whose first item is its version "
            + versions
            + "Arrays are (rows, cols, bytes) with little-endian float32 bytes; layers, optimizers, losses "
            "and regularizers held by a Sequential or a Model are the objects themselves, so pickle keeps "
            "shared ones shared.",
            returns="The state tuple.",
        ),
        f"{name}.__setstate__": Doc(
            "Builds a new object from a state of __getstate__; pickle calls it.",
            args={"state": "A state tuple."},
            raises={
                "TypeError": "a state of the wrong kind or length, or an item of the wrong type",
                "ValueError": "a newer version, an impossible shape, a truncated array, or values that do "
                "not fit together; the message names what is wrong",
            },
        ),
    }


_BUILT_ALREADY = "called on an object already built: a brevix object is built once, never again in place"
# Each class inherits them from its root: Layer, Loss, Regularizer, Optimizer or Model.
_REDUCED = "(copyreg.__newobj__, (type(self),), self.__getstate__())"
_NOT_BUILT = "an object that cls.__new__(cls) made and neither __init__ nor __setstate__ built"


def _reduce_docs(name: str) -> dict[str, Doc]:
    return {
        f"{name}.__reduce__": Doc(
            "How pickle, copy, deepcopy and skops rebuild the object: copyreg.__newobj__ makes a new one, "
            "cls.__new__(cls), and its __setstate__ takes the state.",
            returns=f"The tuple {_REDUCED}.",
            raises={"TypeError": _NOT_BUILT},
        ),
        f"{name}.__reduce_ex__": Doc(
            "What pickle calls: the same as __reduce__, at every protocol. Protocols 0 and 1 write it as "
            "it is, protocols 2 and later in their own short form.",
            args={"protocol": "The pickle protocol; every one gets the same tuple."},
            returns=f"The tuple {_REDUCED}.",
            raises={"TypeError": _NOT_BUILT},
        ),
    }


def _filled(doc: Doc, names: dict[str, str]) -> Doc:
    return Doc(
        doc.summary.format(**names),
        {arg: text.format(**names) for arg, text in doc.args.items()},
        doc.returns.format(**names),
        {error: text.format(**names) for error, text in doc.raises.items()},
    )


def documentation(module: types.ModuleType) -> tuple[str, dict[str, Doc]]:
    """The module's docstring and the documentation of everything in it: DOCS, with each declared
    kind's own from its declaration, and each category's classes named where the texts ask."""
    classes = {name: cls for name, cls in vars(module).items() if isinstance(cls, type)}
    declared = {name: cls._declaration for name, cls in classes.items() if "_declaration" in vars(cls)}
    names: dict[str, str] = {}
    for category in ("layer", "loss", "regularizer", "optimizer", "schedule"):
        members = [name for name, kind in declared.items() if kind["category"] == category]
        plural = "losses" if category == "loss" else category + "s"
        names[plural] = _listed(members, "and")
        names[plural + "_or"] = _listed(members, "or")
        names[plural + "_list"] = ", ".join(members)
    docs = {key: _filled(doc, names) for key, doc in DOCS.items()}
    for name, kind in declared.items():
        docs.update(_kind_docs(name, kind))
        docs.update(_pickle_docs(name, _pickled_versions(kind)))
        if kind["category"] == "optimizer":
            docs.update(_optimizer_docs(name))
        if kind["category"] == "schedule":
            docs.update(_schedule_docs(name))
    docs.update(_pickle_docs("Model", _MODEL_STATE_VERSIONS))
    # pickle, copy and deepcopy work on every concrete class through these.
    for name, cls in classes.items():
        if "__getstate__" not in vars(cls):
            continue
        for method in ("__init__", "__setstate__"):
            doc = docs[f"{name}.{method}"]
            type_error = doc.raises.get("TypeError")
            raises = {
                **doc.raises,
                "TypeError": f"{type_error}; or {_BUILT_ALREADY}" if type_error else _BUILT_ALREADY,
            }
            docs[f"{name}.{method}"] = replace(doc, raises=raises)
    for name, cls in classes.items():
        if cls.__base__.__module__ != module.__name__:
            docs.update(_reduce_docs(name))
    return MODULE.format(**names), docs

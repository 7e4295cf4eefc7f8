"""The documentation that scripts/generate_stubs.py writes into the type stubs.

The module keeps its runtime docstrings (pybind11's signatures); editors, type
checkers and pydoc read these instead. Every class, function and method of the
module needs an entry, and every entry must document each of its arguments:
generate_stubs.py refuses to write a stub otherwise, and refuses entries for names
the module does not have, so the two cannot drift apart.

Keys are "Class" for a class, "Class.method" for a method and "name" for a
module-level function or attribute. For a function, Doc.args lists the arguments
in their order; an argument that the module leaves unnamed (arg0, arg1, ...) takes
the name at its position here.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace


@dataclass(frozen=True)
class Doc:
    summary: str
    args: dict[str, str] = field(default_factory=dict)
    returns: str = ""
    raises: dict[str, str] = field(default_factory=dict)


MODULE = """\
brevix: a small, fast neural-network training engine in C++ for NumPy data.

Seed it with set_seed, stack layers (DenseLayer, ReLULayer, LeakyReLULayer,
TanhLayer, SigmoidLayer, Sequential) in a Model, compile it with an optimizer
(SGD, Adam), a loss (MSELoss, SoftmaxCrossEntropyLoss, BinaryCrossEntropyLoss,
PoissonLoss) and an optional L2Regularizer, train it with Model.fit and read
outputs with Model.predict. Arrays hold one sample per row and are float32
inside the engine; training is reproducible bit for bit from a seed.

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
        "multiply) for Model.save and Model.load to take it, and so for brevix_onnx to export it: "
        "1048576. Not part of the public interface."
    ),
    # Layers
    "Layer": Doc(
        "Abstract base of every layer: DenseLayer, ReLULayer, LeakyReLULayer, TanhLayer, SigmoidLayer "
        "and Sequential.\n\n"
        "Model.add and Sequential.add accept any Layer. New layers cannot be defined in Python."
    ),
    "Layer.__init__": _NOT_CONSTRUCTIBLE,
    "DenseLayer": Doc(
        "A fully connected layer: output = input @ weights + bias.\n\n"
        "weights has shape (input_size, output_size) and starts Glorot-uniform in [-limit, limit), "
        "limit = sqrt(6 / (input_size + output_size)), drawn from the shared generator (see set_seed); "
        "bias has shape (1, output_size) and starts at zero. DenseLayer.from_parameters builds one "
        "from given values instead. The only layer with parameters."
    ),
    "DenseLayer.__init__": Doc(
        "Builds the layer and draws its initial weights (input_size * output_size draws).\n\n"
        "Both sizes are positional only.",
        args={
            "input_size": "Number of input features, an int >= 0: the columns of the input batch.",
            "output_size": "Number of output features, an int >= 0.",
        },
        raises={
            "TypeError": "a size that is not an int (floats, also NumPy floats, are refused), or sizes "
            "passed by keyword",
            "ValueError": "a negative size",
            "MemoryError": "input_size * output_size above 2147483647, or memory running out",
        },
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
    "ReLULayer": Doc("Rectified linear unit, element by element: max(x, 0). No parameters."),
    "ReLULayer.__init__": Doc("Builds the layer."),
    "LeakyReLULayer": Doc(
        "Leaky rectified linear unit, element by element: x if x > 0, else alpha * x. No parameters."
    ),
    "LeakyReLULayer.__init__": Doc(
        "Builds the layer.",
        args={
            "alpha": "Slope for inputs that are not positive, as float32. Default 0.01 (shown as "
            "0.009999999776482582, the float32 value)."
        },
        raises={"TypeError": "an alpha that is not a number"},
    ),
    "LeakyReLULayer.get_alpha": Doc(
        "The slope for inputs that are not positive.",
        returns="The float32 slope as a Python float: LeakyReLULayer() gives 0.009999999776482582.",
    ),
    "TanhLayer": Doc(
        "Hyperbolic tangent, element by element: tanh(x), in (-1, 1). No parameters.\n\n"
        "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
        "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
        "machine. Its gradient is 1 - tanh(x)**2, from the output. Model files holding it are version 3."
    ),
    "TanhLayer.__init__": Doc("Builds the layer."),
    "SigmoidLayer": Doc(
        "Logistic sigmoid, element by element: 1 / (1 + exp(-x)), in [0, 1]. No parameters.\n\n"
        "brevix computes it itself (in double, rounded once to float32: the correctly rounded value "
        "but within about 2**-50 of a midpoint between two floats), so the bits are the same on every "
        "machine. Its gradient is s * (1 - s) with s the output. Model files holding it are version 3."
    ),
    "SigmoidLayer.__init__": Doc("Builds the layer."),
    "Sequential": Doc(
        "An ordered list of layers that is itself a layer: its output is the input fed through every "
        "member in order, and its parameters are those of its members.\n\n"
        "Members are shared, not copied: one layer may appear several times and in several containers "
        "(its parameters are then trained once, with the gradient of every use)."
    ),
    "Sequential.__init__": Doc("Builds an empty container."),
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
    # Losses
    "Loss": Doc(
        "Abstract base of the losses, MSELoss, SoftmaxCrossEntropyLoss, BinaryCrossEntropyLoss and "
        "PoissonLoss; Model.compile takes one as loss_fn.\n\n"
        "Each is a value l_i and a gradient g_i per sample. A batch's loss is their mean, or with sample "
        "weights w (Model.fit, Model.loss_and_gradients) sum_i w_i * l_i / sum_i w_i, and the gradient of "
        "sample i is w_i * g_i / sum_i w_i."
    ),
    "Loss.__init__": _NOT_CONSTRUCTIBLE,
    "MSELoss": Doc(
        "Squared error summed over the outputs, averaged over the samples of a batch:\n\n"
        "    loss = (1/N) * sum_i sum_j (p_ij - t_ij)**2\n\n"
        "with p the network's output and t the target, both of shape (N, C), N the rows of the batch. "
        "Its gradient is 2 * (p - t) / N. With C outputs it is C times the mean over all elements.\n\n"
        "With half=True it is scikit-learn's squared error instead, half the mean over all elements:\n\n"
        "    loss = (1/N) * sum_i 0.5 * (1/C) * sum_j (p_ij - t_ij)**2\n\n"
        "with gradient (p - t) / N, as scikit-learn's MLPRegressor computes both. For C > 1 outputs that "
        "gradient is not the one of the reported value but of C times it (half the squared error summed "
        "over the outputs): scikit-learn reports the one and descends the other, and so does this loss."
    ),
    "MSELoss.__init__": Doc(
        "Builds the loss. It holds no state and may serve any number of models.",
        args={
            "half": "Keyword only. True for scikit-learn's half squared error (see the class); False, the "
            "default, for the squared error summed over the outputs."
        },
        raises={"TypeError": "half given by position, or not True or False"},
    ),
    "BinaryCrossEntropyLoss": Doc(
        "A logistic on each output logit, then scikit-learn's binary log loss, averaged over the samples "
        "of a batch:\n\n"
        "    p = 1 / (1 + exp(-z))\n"
        "    loss = -(1/N) * sum_i sum_j (t_ij * ln(q_ij) + (1 - t_ij) * ln(1 - q_ij))\n\n"
        "with z the network's output (logits), t the target, both of shape (N, C), and q the probability p "
        "clipped to [eps, 1 - eps], eps = 2**-23 (float32's machine epsilon), as scikit-learn clips it; a "
        "term whose factor t or 1 - t is 0 counts 0. Its gradient is (p - t) / N, from the unclipped p. "
        "For two classes (one column) and several labels (one column each). Targets must lie in [0, 1]; "
        "fit and loss_and_gradients refuse others before training. Model.predict returns logits; apply "
        "the logistic yourself for probabilities."
    ),
    "BinaryCrossEntropyLoss.__init__": Doc(
        "Builds the loss. It holds no state and may serve any number of models."
    ),
    "PoissonLoss": Doc(
        "Half the Poisson deviance of rates exp(z), averaged over the samples of a batch, as "
        "scikit-learn's poisson_loss computes it:\n\n"
        "    mu = exp(z)\n"
        "    loss = (1/N) * sum_i sum_j (t_ij * ln(t_ij / mu_ij) - t_ij + mu_ij)\n\n"
        "with z the network's output (log-rates) and t the target, both of shape (N, C); a term with "
        "t = 0 counts 0 for its logarithm. Its gradient is (mu - t) / N. Any finite target is taken, as "
        "scikit-learn takes it: a negative one makes the value NaN while the gradient still trains. "
        "Model.predict returns log-rates; exponentiate them yourself for rates."
    ),
    "PoissonLoss.__init__": Doc("Builds the loss. It holds no state and may serve any number of models."),
    "SoftmaxCrossEntropyLoss": Doc(
        "Softmax of each row of logits, then cross-entropy against a row of class weights, averaged "
        "over the samples of a batch:\n\n"
        "    loss = -(1/N) * sum_i sum_j t_ij * (z_ij - m_i - ln(sum_k exp(z_ik - m_i)))\n\n"
        "with z the network's output (logits, not probabilities) and t the target, both of shape (N, C), "
        "m_i the largest logit of row i (subtracted so nothing overflows). Each target row is one-hot "
        "(hard labels) or non-negative summing to 1 (soft labels); class indices are not accepted. "
        "Its gradient is (softmax(z) - t) / N. Model.predict returns logits; apply a softmax yourself "
        "for probabilities."
    ),
    "SoftmaxCrossEntropyLoss.__init__": Doc(
        "Builds the loss. It holds no state and may serve any number of models."
    ),
    # Regularizers
    "Regularizer": Doc(
        "Abstract base of the penalties on parameter size; Model.compile takes one as regularizer."
    ),
    "Regularizer.__init__": _NOT_CONSTRUCTIBLE,
    "L2Regularizer": Doc(
        "Squared-norm penalty (weight decay) on every weight and every bias:\n\n"
        "    penalty = 0.5 * l2 * sum(w**2)   (over all trainable parameter elements)\n\n"
        "Each training step adds its gradient l2 * w to the parameters' gradients before the optimizer "
        "step, and adds the penalty (from the parameters before the step) to the batch loss, so the "
        "losses fit reports include it.\n\n"
        "With per_sample=True it is scikit-learn's penalty instead: the DenseLayers' weights only (biases "
        "are left alone), divided by the batch's rows D, or by the sum of its sample weights:\n\n"
        "    penalty = 0.5 * l2 * sum(w**2) / D   (gradient l2 * w / D)\n\n"
        "every batch with its own D, the last, shorter one included."
    ),
    "L2Regularizer.__init__": Doc(
        "Builds the penalty.",
        args={
            "l2": "Strength, as float32; no range is enforced. Default 0.0001 (shown as "
            "9.999999747378752e-05, the float32 value).",
            "per_sample": "Keyword only. True for scikit-learn's penalty (see the class); False, the "
            "default, for the penalty on every parameter.",
        },
        raises={
            "TypeError": "an l2 that is not a number, or per_sample given by position or not True or False"
        },
    ),
    # Optimizers
    "Optimizer": Doc(
        "Abstract base of the optimizers, SGD and Adam; Model.compile takes one as optimizer.\n\n"
        "An optimizer updates the parameters of the model that compiled it (or added a layer to it) "
        "last; one optimizer cannot train two models at the same time."
    ),
    "Optimizer.__init__": _NOT_CONSTRUCTIBLE,
    "SGD": Doc(
        "Gradient descent, once per mini-batch and parameter element. Without momentum (the default):\n\n"
        "    w = w - learning_rate * g\n\n"
        "With momentum, scikit-learn's rule, keeping a velocity v per element (zero at compile):\n\n"
        "    v = momentum * v - learning_rate * g\n"
        "    w = w + v                                  (nesterov=False)\n"
        "    w = w + (momentum * v - learning_rate * g)  (nesterov=True, with the new v)\n\n"
        "Every operation is rounded to float32, as scikit-learn's float32 arithmetic does. The "
        "velocities start again from zero at every compile, and whenever a layer is added to a compiled "
        "model; they carry over from one fit to the next, and are saved and pickled with the model."
    ),
    "SGD.__init__": Doc(
        "Builds the optimizer.",
        args={
            "learning_rate": "Step size, as float32. Default 0.01 (shown as 0.009999999776482582).",
            "momentum": "Keyword only. Weight of the previous velocity, in [0, 1] as float32. Default 0.0: "
            "no momentum and no velocity kept, the plain rule bit for bit.",
            "nesterov": "Keyword only. Nesterov's momentum (step with the velocity looked ahead). "
            "Default False. Changes nothing without momentum.",
        },
        raises={
            "TypeError": "a learning_rate or momentum that is not a number, momentum or nesterov given by "
            "position",
            "ValueError": "a momentum outside [0, 1], or NaN: 'SGD momentum must be in [0, 1], got 1.5'",
        },
    ),
    "SGD.get_learning_rate": Doc(
        "The learning rate the next step uses.",
        returns="The float32 rate as a float.",
        raises={"RuntimeError": _IN_USE + ": a fit with this optimizer"},
    ),
    "SGD.set_learning_rate": Doc(
        "Changes the learning rate between fits (a schedule such as scikit-learn's adaptive one); the "
        "next step uses it. The velocities are kept.",
        args={"value": "The new rate, as float32; anything the constructor takes."},
        raises={
            "TypeError": "a value that is not a number",
            "RuntimeError": _IN_USE + ": a fit with this optimizer",
        },
    ),
    "Adam": Doc(
        "Adaptive moments with bias correction, once per mini-batch and parameter element, at step t:\n\n"
        "    m = beta_1 * m + (1 - beta_1) * g\n"
        "    v = beta_2 * v + (1 - beta_2) * g**2\n"
        "    w = w - learning_rate * (m / (1 - beta_1**t)) / (sqrt(v / (1 - beta_2**t)) + epsilon)\n\n"
        "in float32 (the corrections 1 - beta**t worked out in double and rounded once). With "
        "combined_step, scikit-learn's form: both corrections fold into one step size,\n\n"
        "    lr_t = learning_rate * sqrt(1 - beta_2**t) / (1 - beta_1**t)\n"
        "    w = w - lr_t * m / (sqrt(v) + epsilon)\n\n"
        "computed as scikit-learn computes it with float32 arrays: lr_t in double, sqrt(v) + epsilon in "
        "float32, the rest in double, rounded once into w. The moments and t start again from zero at "
        "every compile, and whenever a layer is added to a compiled model; they carry over from one fit "
        "to the next, and are saved and pickled with the model."
    ),
    "Adam.__init__": Doc(
        "Builds the optimizer.",
        args={
            "learning_rate": "Step size, as float32. Default 0.001 (shown as 0.0010000000474974513).",
            "beta_1": "Keyword only. Decay of the first moment, in [0, 1) as float32. Default 0.9 (shown "
            "as 0.8999999761581421).",
            "beta_2": "Keyword only. Decay of the second moment, in [0, 1) as float32. Default 0.999 "
            "(shown as 0.9990000128746033).",
            "epsilon": "Keyword only. Added to the root of the second moment, positive and finite as "
            "float32. Default 1e-8 (shown as 9.99999993922529e-09).",
            "combined_step": "Keyword only. Take scikit-learn's step (above) instead of correcting the "
            "moments. Default False.",
        },
        raises={
            "TypeError": "a number argument that is not a number, or a keyword-only one given by position",
            "ValueError": "beta_1 or beta_2 outside [0, 1), or an epsilon that is not positive and finite, "
            "after rounding to float32 (0.99999999 is 1, 1e-50 is 0), NaN included: 'Adam beta_2 must be "
            "in [0, 1) as a float32, got 1'",
        },
    ),
    "Adam.get_learning_rate": Doc(
        "The learning rate the next step uses.",
        returns="The float32 rate as a float.",
        raises={"RuntimeError": _IN_USE + ": a fit with this optimizer"},
    ),
    "Adam.set_learning_rate": Doc(
        "Changes the learning rate between fits; the next step uses it. The moments and the step count "
        "are kept.",
        args={"value": "The new rate, as float32; anything the constructor takes."},
        raises={
            "TypeError": "a value that is not a number",
            "RuntimeError": _IN_USE + ": a fit with this optimizer",
        },
    ),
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
        "parameter list at once (Adam's moments restart).",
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
        "the optimizer (which restarts its state). May be called any number of times.",
        args={
            "optimizer": "An Optimizer (SGD or Adam) that updates the parameters.",
            "loss_fn": "A Loss (MSELoss, SoftmaxCrossEntropyLoss, BinaryCrossEntropyLoss or PoissonLoss) "
            "that fit minimises.",
            "regularizer": "An optional Regularizer (L2Regularizer) whose penalty is added to the loss; "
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
            "regularizer": "The new Regularizer (L2Regularizer), or None (the default) for no penalty.",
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
        "With verbose, a line 'Epoch e | Loss: L' (0-based e) is written to the process's standard "
        "output for every max(1, epochs // 10)-th pass and for the last requested pass (e = epochs - 1); "
        "a pass that early stopping ends on prints a line only if it is one of those. Training stops "
        "after epochs passes, or "
        "earlier when n_iter_no_change passes in a row bring no improvement greater than tol; the "
        "parameters are then those of the last pass, not the best one. Shapes are checked before the "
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
            "scikit-learn, a NaN or infinite number is refused too. A batch whose weights sum to exactly "
            "zero takes no step and is left out of the pass's losses (scikit-learn would divide by zero).",
        },
        raises={
            "TypeError": "a missing epochs, a float for an int argument, or " + _WRONG_ARRAY,
            "RuntimeError": "the model is not compiled: 'Model must be compiled before fitting.'; or "
            + _IN_USE,
            "ValueError": "X and y with different row counts ('Number of samples in X and y must match.'), "
            "batch_size below 1, X with the wrong number of columns ('X has 5 features but layer 1, "
            "DenseLayer(4, 3), takes 4: the data does not fit the network's first layer'), layers "
            "that do not fit together ('layer 2, DenseLayer(8, 3), takes 8 features but layer 1, "
            "DenseLayer(4, 16), gives 16: the network's layers do not fit together'; layers are "
            "counted from 1 in the order they run, nested ones included), y not matching the "
            "network's output, targets the loss cannot take (BinaryCrossEntropyLoss: outside [0, 1]; "
            "PoissonLoss: not finite), an order that does not list every row once, or refused "
            "sample weights",
            "MemoryError": "a shape beyond 2147483647 elements, or memory running out",
        },
    ),
    "Model.loss_and_gradients": Doc(
        "The objective fit minimises, over all samples at once, and its gradient: the loss (weighed by "
        "sample_weight as fit weighs a batch) plus the compiled regularizer's penalty (a per_sample one "
        "divided by the sum of the weights, or by n_samples), as scikit-learn's MLP computes it for "
        "L-BFGS. Changes nothing: parameters, optimizer state, shared generator and epoch_losses stay as "
        "they were. Samples go through in blocks of a fixed number of rows whose sums are added in order, "
        "so the result is the same bits on any number of threads and memory stays bounded for any "
        "number of samples. Releases the interpreter lock.",
        args={
            "X": "Inputs, shape (n_samples, n_features), as for fit. " + _ARRAY_IN,
            "y": "Targets, shape (n_samples, n_outputs), as for fit.",
            "sample_weight": "None (every sample weighs 1), a number, or one finite weight per sample, "
            "taken and refused as fit takes and refuses them.",
        },
        returns="A tuple (loss, gradients): loss the objective as a Python float, accumulated in double "
        "precision; gradients a list of (layer, weights_gradient, bias_gradient), one per distinct "
        "DenseLayer in the order the network first applies it (depth first through nested Sequentials), "
        "the layer the object itself and the gradients new float32 arrays of the shapes of its weights "
        "and bias. A layer used at several places appears once, with the sum of its uses.",
        raises={
            "RuntimeError": "the model is not compiled: 'Model must be compiled before computing its loss "
            "and gradients.'; or " + _IN_USE,
            "TypeError": _WRONG_ARRAY,
            "ValueError": "what fit refuses in X, y and sample_weight, or weights that sum to zero",
            "MemoryError": "a shape beyond 2147483647 elements, or memory running out",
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

# pickle, copy and deepcopy work on every concrete class through these.
_PICKLED = [
    "DenseLayer",
    "ReLULayer",
    "LeakyReLULayer",
    "Sequential",
    "MSELoss",
    "SoftmaxCrossEntropyLoss",
    "L2Regularizer",
    "SGD",
    "Adam",
    "Model",
    "TanhLayer",
    "SigmoidLayer",
    "BinaryCrossEntropyLoss",
    "PoissonLoss",
]
_STATE_VERSIONS = {
    "Model": "(1; 2 once Adam has taken more than 2147483647 steps; 3 when SGD keeps velocities). ",
    "SGD": "(1, or 2 with momentum or nesterov set, appended). ",
    "Adam": "(1, or 2 with a setting besides the learning rate that is not its default, appended). ",
    "MSELoss": "(1, or 2 with half=True, appended). ",
    "L2Regularizer": "(1, or 2 with per_sample=True, appended). ",
}
for _name in _PICKLED:
    DOCS[f"{_name}.__getstate__"] = Doc(
        "The state that pickle, copy and deepcopy use: a tuple whose first item is its version "
        + _STATE_VERSIONS.get(_name, "(1). ")
        + "Arrays are (rows, cols, bytes) with little-endian float32 bytes; layers, optimizers, losses "
        "and regularizers held by a Sequential or a Model are the objects themselves, so pickle keeps "
        "shared ones shared.",
        returns="The state tuple.",
    )
    DOCS[f"{_name}.__setstate__"] = Doc(
        "Builds a new object from a state of __getstate__; pickle calls it.",
        args={"state": "A state tuple."},
        raises={
            "TypeError": "a state of the wrong kind or length, or an item of the wrong type",
            "ValueError": "a newer version, an impossible shape, a truncated array, or values that do "
            "not fit together; the message names what is wrong",
        },
    )

_BUILT_ALREADY = "called on an object already built: a brevix object is built once, never again in place"
for _name in _PICKLED:
    for _method in ("__init__", "__setstate__"):
        _doc = DOCS[f"{_name}.{_method}"]
        _type_error = _doc.raises.get("TypeError")
        _raises = {
            **_doc.raises,
            "TypeError": f"{_type_error}; or {_BUILT_ALREADY}" if _type_error else _BUILT_ALREADY,
        }
        DOCS[f"{_name}.{_method}"] = replace(_doc, raises=_raises)

# Each class inherits them from its root: Layer, Loss, Regularizer, Optimizer or Model.
_REDUCED = "(copyreg.__newobj__, (type(self),), self.__getstate__())"
_NOT_BUILT = "an object that cls.__new__(cls) made and neither __init__ nor __setstate__ built"
for _name in ("Layer", "Loss", "Regularizer", "Optimizer", "Model"):
    DOCS[f"{_name}.__reduce__"] = Doc(
        "How pickle, copy, deepcopy and skops rebuild the object: copyreg.__newobj__ makes a new one, "
        "cls.__new__(cls), and its __setstate__ takes the state.",
        returns=f"The tuple {_REDUCED}.",
        raises={"TypeError": _NOT_BUILT},
    )
    DOCS[f"{_name}.__reduce_ex__"] = Doc(
        "What pickle calls: the same as __reduce__, at every protocol. Protocols 0 and 1 write it as "
        "it is, protocols 2 and later in their own short form.",
        args={"protocol": "The pickle protocol; every one gets the same tuple."},
        returns=f"The tuple {_REDUCED}.",
        raises={"TypeError": _NOT_BUILT},
    )

"""The reference service's Whisper recogniser, run as a child of zelmar-service.

The service owns this process: it starts it, writes one JSON request per line
on standard input and reads one JSON answer per line on standard output. The
worker ends when its standard input closes (the service went away).

  start    -> {"ready": true, "model": ..., "multilingual": ..., "slots": K}
              or {"fatal": "message"} and exit status 1
  {"op": "decode", "id": N, "path": P, "begin": B, "end": E, "language": L}
           -> {"id": N, "language": L, "words": [{"text", "start", "end"}, ...]}
  {"op": "detect", "id": N, "path": P, "ranges": [[B, E], ...]}
           -> {"id": N, "language": L, "probability": p}
  {"op": "cancel", "id": N}   (no answer; the decoding of N stops early)
  any failure -> {"id": N, "error": "message"}

P names a file of little-endian 16-bit samples at 16 kHz; B and E are sample
positions. Word times are seconds from B. Up to K requests are decoded at
once, each on its own share of the cores; the service keeps at most K in
flight.

The model comes from the hub by name (downloaded once into the cache folder,
with progress on standard error) or from a folder: either a folder in the
hub's layout (config.json, model.safetensors, tokenizer.json,
preprocessor_config.json), converted once into the cache, or an already
converted one (model.bin).
"""

import argparse
import hashlib
import json
import os
import shutil
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

try:
    import numpy as np
except ImportError:  # told as a missing runtime in main
    np = None

SAMPLE_RATE = 16000


def emit(lock, message):
    line = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class FatalError(Exception):
    pass


# --- model folders -----------------------------------------------------------


def read_safetensors(path):
    """The tensors of a .safetensors file as numpy arrays (the format is a
    length-prefixed JSON header followed by raw little-endian data)."""
    kinds = {"F32": np.float32, "F16": np.float16, "I64": np.int64, "I32": np.int32}
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(size))
        base = 8 + size
    data = np.memmap(path, dtype=np.uint8, mode="r")
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if info["dtype"] == "BF16":
            begin, end = info["data_offsets"]
            raw = np.frombuffer(data[base + begin : base + end], dtype=np.uint16)
            array = (raw.astype(np.uint32) << 16).view(np.float32)
        elif info["dtype"] in kinds:
            begin, end = info["data_offsets"]
            array = np.frombuffer(data[base + begin : base + end], dtype=kinds[info["dtype"]])
        else:
            raise FatalError(f"{path}: tensor {name} has the unsupported type {info['dtype']}")
        tensors[name] = array.reshape(info["shape"]).astype(np.float32)
    return tensors


def convert(source, target):
    """Writes the converted form of a hub-layout Whisper folder into target."""
    from ctranslate2.converters.converter import Converter
    from ctranslate2.specs import whisper_spec
    from tokenizers import Tokenizer

    def load_json(name):
        path = os.path.join(source, name)
        if not os.path.isfile(path):
            raise FatalError(f"{source} has no {name}")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    config = load_json("config.json")
    generation = load_json("generation_config.json")
    if config.get("model_type") != "whisper":
        raise FatalError(f"{source} does not hold a Whisper model")
    weights = os.path.join(source, "model.safetensors")
    if not os.path.isfile(weights):
        raise FatalError(f"{source} has no model.safetensors")
    t = read_safetensors(weights)
    t = {k.removeprefix("model."): v for k, v in t.items()}

    def linear(spec, prefix, bias=True):
        spec.weight = t[prefix + ".weight"]
        if bias and prefix + ".bias" in t:
            spec.bias = t[prefix + ".bias"]

    def norm(spec, prefix):
        spec.gamma = t[prefix + ".weight"]
        spec.beta = t[prefix + ".bias"]

    def fused(spec, prefixes):
        # k_proj has no bias in Whisper: zeros keep the fused bias aligned.
        spec.weight = np.concatenate([t[p + ".weight"] for p in prefixes])
        spec.bias = np.concatenate(
            [t.get(p + ".bias", np.zeros(t[p + ".weight"].shape[0], np.float32)) for p in prefixes]
        )

    def attention(spec, prefix, self_attention):
        q, k, v = (prefix + s for s in (".q_proj", ".k_proj", ".v_proj"))
        if self_attention:
            fused(spec.linear[0], [q, k, v])
        else:
            fused(spec.linear[0], [q])
            fused(spec.linear[1], [k, v])
        linear(spec.linear[-1], prefix + ".out_proj")

    spec = whisper_spec.WhisperSpec(
        config["encoder_layers"],
        config["encoder_attention_heads"],
        config["decoder_layers"],
        config["decoder_attention_heads"],
    )
    enc = spec.encoder
    linear(enc.conv1, "encoder.conv1")
    linear(enc.conv2, "encoder.conv2")
    enc.position_encodings.encodings = t["encoder.embed_positions.weight"]
    norm(enc.layer_norm, "encoder.layer_norm")
    for i, layer in enumerate(enc.layer):
        p = f"encoder.layers.{i}"
        attention(layer.self_attention, p + ".self_attn", True)
        norm(layer.self_attention.layer_norm, p + ".self_attn_layer_norm")
        linear(layer.ffn.linear_0, p + ".fc1")
        linear(layer.ffn.linear_1, p + ".fc2")
        norm(layer.ffn.layer_norm, p + ".final_layer_norm")
    dec = spec.decoder
    dec.embeddings.weight = t["decoder.embed_tokens.weight"]
    dec.position_encodings.encodings = t["decoder.embed_positions.weight"]
    norm(dec.layer_norm, "decoder.layer_norm")
    for i, layer in enumerate(dec.layer):
        p = f"decoder.layers.{i}"
        attention(layer.self_attention, p + ".self_attn", True)
        norm(layer.self_attention.layer_norm, p + ".self_attn_layer_norm")
        attention(layer.attention, p + ".encoder_attn", False)
        norm(layer.attention.layer_norm, p + ".encoder_attn_layer_norm")
        linear(layer.ffn.linear_0, p + ".fc1")
        linear(layer.ffn.linear_1, p + ".fc2")
        norm(layer.ffn.layer_norm, p + ".final_layer_norm")
    # The output projection shares the token embeddings unless stored apart.
    dec.projection.weight = t.get("proj_out.weight", t["decoder.embed_tokens.weight"])

    spec.config.suppress_ids = generation.get("suppress_tokens", config.get("suppress_tokens"))
    spec.config.suppress_ids_begin = generation.get(
        "begin_suppress_tokens", config.get("begin_suppress_tokens")
    )
    heads = generation.get("alignment_heads")
    if not heads:
        layers, count = config["decoder_layers"], config["decoder_attention_heads"]
        heads = [[l, h] for l in range(layers // 2, layers) for h in range(count)]
    spec.config.alignment_heads = heads
    spec.config.lang_ids = sorted(generation.get("lang_to_id", {}).values())

    tokenizer = Tokenizer.from_file(os.path.join(source, "tokenizer.json"))
    vocab = tokenizer.get_vocab(with_added_tokens=True)
    tokens = [tok for tok, _ in sorted(vocab.items(), key=lambda item: item[1])]
    size = config["vocab_size"]
    tokens = tokens[:size]
    tokens.extend("<|%.2f|>" % (i * 0.02) for i in range(size - len(tokens)))
    spec.register_vocabulary(tokens)

    class _Loaded(Converter):
        def _load(self):
            return spec

    # Another service may convert the same model at the same time: each
    # writes a folder of its own and the first to finish gives the result.
    partial = f"{target}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    _Loaded().convert(partial, quantization="float16", force=True)
    for name in ("tokenizer.json", "preprocessor_config.json"):
        shutil.copy(os.path.join(source, name), os.path.join(partial, name))
    try:
        os.rename(partial, target)
    except OSError:
        if not os.path.isfile(os.path.join(target, "model.bin")):
            raise
        shutil.rmtree(partial, ignore_errors=True)


def folder_identity(folder):
    digest = hashlib.sha256(os.path.realpath(folder).encode())
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            st = os.stat(path)
            digest.update(f"{name}:{st.st_size}:{st.st_mtime_ns};".encode())
    return digest.hexdigest()[:16]


def hub_folder(name, cache):
    """The files of a hub model, downloaded into cache on first use."""
    from huggingface_hub import snapshot_download

    wanted = ["*.json", "model.safetensors", "*.txt"]
    try:
        return snapshot_download(name, cache_dir=cache, allow_patterns=wanted, local_files_only=True)
    except Exception:
        pass
    print(f"zelmar-service: downloading the speech model {name} into {cache}", file=sys.stderr)
    try:
        return snapshot_download(name, cache_dir=cache, allow_patterns=wanted)
    except Exception as err:  # the hub's errors are of many kinds
        reason = str(err).strip().splitlines()[0] if str(err).strip() else type(err).__name__
        raise FatalError(
            f'the speech model "{name}" is not in {cache} and could not be downloaded ({reason}); '
            f"connect to the model hub once, or put the model's files (config.json, "
            f"generation_config.json, model.safetensors, tokenizer.json, preprocessor_config.json) "
            f"in a folder and pass it as --model FOLDER"
        )


def resolve(model, cache):
    """A folder the runtime loads: converted once, kept in cache."""
    if os.path.exists(model) or model.startswith(("/", ".")):
        if not os.path.isdir(model):
            raise FatalError(f"the speech model folder {model} does not exist")
        if not os.access(model, os.R_OK | os.X_OK):
            raise FatalError(f"the speech model folder {model} cannot be read")
        if os.path.isfile(os.path.join(model, "model.bin")):
            return model
        source, key = model, "folder-" + folder_identity(model)
    else:
        if "/" not in model:
            model = "openai/" + model
        source = hub_folder(model, os.path.join(cache, "hub"))
        key = model.replace("/", "--") + "-" + os.path.basename(source.rstrip("/"))
    target = os.path.join(cache, "converted", key)
    if not os.path.isfile(os.path.join(target, "model.bin")):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        print(f"zelmar-service: preparing the speech model in {target}", file=sys.stderr)
        try:
            convert(source, target)
        except FatalError:
            raise
        except Exception as err:
            raise FatalError(f"the speech model in {source} could not be prepared: {err}")
    return target


# --- decoding ----------------------------------------------------------------


class Worker:
    def __init__(self, model, slots, threads):
        from faster_whisper import WhisperModel

        self.model = WhisperModel(
            model, device="cpu", compute_type="int8", cpu_threads=threads, num_workers=slots
        )
        self.cancelled = set()
        self.cancel_lock = threading.Lock()

    def samples(self, path, begin, end):
        count = max(0, end - begin)
        raw = np.fromfile(path, dtype="<i2", count=count, offset=begin * 2)
        if raw.size != count:
            raise ValueError(f"the audio holds {raw.size} of the {count} samples asked for")
        return raw.astype(np.float32) / 32768.0

    def is_cancelled(self, ident):
        with self.cancel_lock:
            return ident in self.cancelled

    def cancel(self, ident):
        with self.cancel_lock:
            self.cancelled.add(ident)

    def forget(self, ident):
        with self.cancel_lock:
            self.cancelled.discard(ident)

    def detect(self, request):
        audio = np.concatenate([self.samples(request["path"], b, e) for b, e in request["ranges"]])
        language, probability, _ = self.model.detect_language(
            audio, language_detection_segments=max(1, len(request["ranges"]))
        )
        return {"language": language, "probability": round(float(probability), 4)}

    def decode(self, request):
        ident = request["id"]
        audio = self.samples(request["path"], request["begin"], request["end"])
        segments, info = self.model.transcribe(
            audio,
            language=request.get("language") or None,
            beam_size=int(request.get("beam", 5)),
            # No sampling fallback: the same audio always gives the same words,
            # whatever else is decoded at the same time.
            temperature=0.0,
            word_timestamps=True,
            condition_on_previous_text=False,
            vad_filter=True,
            vad_parameters={"min_silence_duration_ms": 500},
        )
        words = []
        for segment in segments:
            if self.is_cancelled(ident):
                return None
            for w in segment.words or []:
                words.append(
                    {"text": w.word, "start": round(w.start, 3), "end": round(w.end, 3)}
                )
        return {"language": info.language, "words": words}


def serve(worker, slots):
    lock = threading.Lock()
    pool = ThreadPoolExecutor(max_workers=slots)

    def run(request):
        ident = request.get("id")
        try:
            answer = worker.detect(request) if request["op"] == "detect" else worker.decode(request)
            if answer is None:
                answer = {"error": "cancelled"}
        except Exception as err:  # one bad request must not end the worker
            answer = {"error": f"{type(err).__name__}: {err}"}
        finally:
            worker.forget(ident)
        answer["id"] = ident
        emit(lock, answer)

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
            op = request["op"]
        except (ValueError, KeyError, TypeError):
            emit(lock, {"id": None, "error": "malformed request"})
            continue
        if op == "cancel":
            worker.cancel(request.get("id"))
        elif op in ("decode", "detect"):
            pool.submit(run, request)
        else:
            emit(lock, {"id": request.get("id"), "error": f"unknown op {op}"})
    pool.shutdown(wait=False, cancel_futures=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--slots", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    lock = threading.Lock()
    try:
        import ctranslate2  # noqa: F401
        import faster_whisper  # noqa: F401
        import numpy  # noqa: F401
    except ImportError as err:
        emit(
            lock,
            {
                "fatal": f"the Whisper runtime is not installed for {sys.executable} ({err}); "
                "install service/whisper/requirements.txt into it (make run does), "
                "or start the service with --engine pocketsphinx"
            },
        )
        return 1
    try:
        folder = resolve(args.model, args.cache)
        worker = Worker(folder, args.slots, args.threads)
    except FatalError as err:
        emit(lock, {"fatal": str(err)})
        return 1
    except Exception as err:
        emit(lock, {"fatal": f"the speech model {args.model} could not be loaded: {err}"})
        return 1
    emit(
        lock,
        {
            "ready": True,
            "model": args.model,
            "multilingual": bool(worker.model.model.is_multilingual),
            "slots": args.slots,
        },
    )
    serve(worker, args.slots)
    return 0


if __name__ == "__main__":
    sys.exit(main())

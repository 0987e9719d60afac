// Entry of static/vendor/fflate.min.js: the streaming ZIP writer and raw-deflate stream
// decoder the note export and import use, as the frozen global `fflate`. Only these
// classes are imported, so gzip, zlib and the worker-backed variants stay out.
import { Inflate, Zip, ZipDeflate, ZipPassThrough } from 'fflate';

globalThis.fflate = Object.freeze({ Inflate, Zip, ZipDeflate, ZipPassThrough });

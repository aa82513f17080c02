// Drives the device IO side of one ONVIF device of the server with the npm onvif client and
// prints one line per step: "<step> ok <value as JSON>" or "<step> error <HTTP status> <message>".
// Every SOAP answer the client receives is written to the output folder as <number>-<step>.xml.
//
// node deviceio.js <host> <port> <path> <user> <password> <output folder>
//
// A client refused its capabilities sends every request to the device path. The library's
// own calls list the video sources, audio sources and audio outputs (through the
// media service). The device IO operations it has no method for go through its own SOAP
// request, each in the namespace of a service that serves it, bound to a prefix of its own:
// the relay outputs and digital inputs are listed, relay "1" is switched active through the
// device IO service and relay "0" inactive through the device service.

'use strict';

const url = require('url');
const { recordedCamera } = require('./recorded_camera');

const [host, port, devicePath, user, password, outFolder] = process.argv.slice(2);
const DEVICEIO_NS = 'http://www.onvif.org/ver10/deviceIO/wsdl';
const DEVICE_NS = 'http://www.onvif.org/ver10/device/wsdl';

const cam = recordedCamera({ host, port, devicePath, user, password, outFolder });

function report(step, err, value) {
	if (err) {
		console.log(`${step} error ${cam.lastStatus} ${err.message}`);
	} else {
		console.log(`${step} ok ${JSON.stringify(value === undefined ? null : value)}`);
	}
}

function call(step, method) {
	cam.step = step;
	return new Promise((resolve) => {
		cam[method]((err, value) => {
			report(step, err, value);
			resolve(!err);
		});
	});
}

// An operation the library has no method for, sent to the device's address.
function raw(step, prefix, ns, operation, content) {
	cam.step = step;
	return new Promise((resolve) => {
		cam._request({
			service: 'device',
			body: cam._envelopeHeader() +
				`<${prefix}:${operation} xmlns:${prefix}="${ns}">${content}</${prefix}:${operation}>` +
				cam._envelopeFooter()
		}, (err, data) => {
			report(step, err, data);
			resolve(!err);
		});
	});
}

function relayState(prefix, token, state) {
	return `<${prefix}:RelayOutputToken>${token}</${prefix}:RelayOutputToken>` +
		`<${prefix}:LogicalState>${state}</${prefix}:LogicalState>`;
}

async function run() {
	if (!await call('GetCapabilities', 'getCapabilities')) {
		// A client the device refused learnt no service addresses: it sends to the device path.
		const address = url.parse(`http://${host}:${port}${devicePath}`);
		cam.uri = { device: address, media: address };
	}
	await call('GetVideoSources', 'getVideoSources');
	await call('GetAudioSources', 'getAudioSources');
	await call('GetAudioOutputs', 'getAudioOutputs');
	await raw('GetRelayOutputs', 'tmd', DEVICEIO_NS, 'GetRelayOutputs', '');
	await raw('GetDigitalInputs', 'io', DEVICEIO_NS, 'GetDigitalInputs', '');
	await raw('SetRelayOutputStateActive', 'tmd', DEVICEIO_NS, 'SetRelayOutputState',
		relayState('tmd', '1', 'active'));
	await raw('SetRelayOutputStateInactive', 'tds', DEVICE_NS, 'SetRelayOutputState',
		relayState('tds', '0', 'inactive'));
}

run().catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});

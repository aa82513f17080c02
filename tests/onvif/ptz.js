// Drives the PTZ service of one ONVIF device of the server with the npm onvif client and prints
// one line per step: "<step> ok <value as JSON>" or "<step> error <HTTP status> <message>".
// Every SOAP answer the client receives is written to the output folder as
// <prefix>-<number>-<step>.xml.
//
// node ptz.js <host> <port> <path> <user> <password> <output folder> <prefix> <step>...
//
// The client first reads the device's capabilities (which give it the PTZ address) and its
// media profiles (a client refused them sends to the device path); then the steps run in order, each on profile "0":
//   nodes, configurations, options:<configuration token>, presets, home, sethome,
//   move:<x>:<y> (with the zero zoom the library adds), zoom:<x> (zoom alone),
//   setpreset:<name>, goto:<preset token>, aux:<auxiliary data>

'use strict';

const url = require('url');
const { recordedCamera } = require('./recorded_camera');

const [host, port, devicePath, user, password, outFolder, prefix, ...steps] = process.argv.slice(2);
const PROFILE = '0';

const cam = recordedCamera({ host, port, devicePath, user, password, outFolder, prefix });

function call(step, method, ...args) {
	cam.step = step;
	return new Promise((resolve) => {
		cam[method](...args, (err, value) => {
			if (err) {
				console.log(`${step} error ${cam.lastStatus} ${err.message}`);
			} else {
				console.log(`${step} ok ${JSON.stringify(value === undefined ? null : value)}`);
			}
			resolve(!err);
		});
	});
}

// The library hands SetPreset's answer over as parsed XML only.
function setPreset(step, name) {
	cam.step = step;
	return new Promise((resolve) => {
		cam.setPreset({ profileToken: PROFILE, presetName: name }, (err, data) => {
			if (err) {
				console.log(`${step} error ${cam.lastStatus} ${err.message}`);
			} else {
				const response = data && data[0] && data[0].setPresetResponse && data[0].setPresetResponse[0];
				const token = response && response.presetToken ? response.presetToken[0] : 'none';
				console.log(`${step} ok ${token}`);
			}
			resolve(!err);
		});
	});
}

async function run() {
	if (await call('GetCapabilities', 'getCapabilities')) {
		await call('GetProfiles', 'getProfiles');
	} else {
		// A client the device refused learnt no PTZ address: it sends to the device path itself.
		cam.uri = cam.uri || {};
		cam.uri.ptz = url.parse(`http://${host}:${port}${devicePath}`);
	}
	for (const step of steps) {
		const [name, a, b] = step.split(':');
		switch (name) {
			case 'nodes': await call(step, 'getNodes'); break;
			case 'configurations': await call(step, 'getConfigurations'); break;
			case 'options': await call(step, 'getConfigurationOptions', a); break;
			case 'presets': await call(step, 'getPresets', { profileToken: PROFILE }); break;
			case 'home': await call(step, 'gotoHomePosition', { profileToken: PROFILE }); break;
			case 'sethome': await call(step, 'setHomePosition', { profileToken: PROFILE }); break;
			case 'move':
				await call(step, 'continuousMove', { profileToken: PROFILE, x: Number(a), y: Number(b) });
				break;
			case 'zoom':
				await call(step, 'continuousMove', { profileToken: PROFILE, zoom: Number(a), onlySendZoom: true });
				break;
			case 'setpreset': await setPreset(step, a); break;
			case 'goto': await call(step, 'gotoPreset', { profileToken: PROFILE, preset: a }); break;
			case 'aux': await call(step, 'ptzSendAuxiliaryCommand', { profileToken: PROFILE, data: a }); break;
			default: console.log(`${step} error unknown step`);
		}
	}
}

run().catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});
